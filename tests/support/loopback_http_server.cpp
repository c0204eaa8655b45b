/*
 * Runs a cpp-httplib server for tests on a thread of its own, over plain HTTP or TLS. The
 * constructor checks the address and picks the kind of server, and route() wraps each handler so
 * that it counts before it answers. start() binds on the caller's thread and then leaves the
 * listening loop to m_thread, while stop(), which the destructor also calls, ends that loop and
 * joins it. With port 0 the real port is known only after start(), so URLs must be built after it.
 */
#include "tests/support/loopback_http_server.h"

#include <chrono>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <stdexcept>

namespace tallywick::test_support {

// Accepts numeric addresses only, since inet_pton resolves no names: "localhost" gives false.
bool is_loopback_address(std::string_view address)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(address);
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(Options {})
{
}

LoopbackHttpServer::LoopbackHttpServer(Options options)
    : m_options(std::move(options))
{
    if (!is_loopback_address(m_options.bind_address))
        throw std::invalid_argument("loopback test servers bind loopback addresses only");
    if (m_options.https) {
        // The new authority is kept in m_options, so that ca_file() and authority() later hand
        // clients the same CA that signed this certificate.
        if (!m_options.authority)
            m_options.authority = std::make_shared<TestCertificateAuthority>();
        auto issued = m_options.authority->issue(m_options.certificate_names);
        auto server = std::make_unique<httplib::SSLServer>(issued.certificate_file.c_str(), issued.key_file.c_str());
        if (!server->is_valid())
            throw std::runtime_error("TLS test server could not load its certificate");
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    // Short idle keep-alive so stopping never waits long on a client's open connection.
    m_server->set_keep_alive_timeout(1);
    // cpp-httplib closes a connection after five requests by default; tests that count
    // reused connections must see the client's pooling, not that server limit.
    m_server->set_keep_alive_max_count(100000);
    // cpp-httplib would set SO_REUSEPORT, letting two test processes share a port.
    m_server->set_socket_options([](int socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // A std::thread destroyed while still joinable terminates the process, so the loop must be
    // joined first.
    stop();
}

LoopbackHttpServer& LoopbackHttpServer::route(std::string const& method, std::string const& pattern, Handler handler)
{
    // The wrapper captures this, so the object has to stay at its address for as long as the
    // server runs.
    auto counted = [this, handler = std::move(handler)](httplib::Request const& request, httplib::Response& response) {
        {
            // Handlers run on cpp-httplib's worker threads, so the set needs the lock. It is
            // released before the handler runs, which may then call connection_count() itself.
            std::lock_guard guard(m_lock);
            m_client_ports.insert(request.remote_addr + " " + std::to_string(request.remote_port));
        }
        ++m_requests;
        handler(request, response);
    };
    if (method == "GET")
        m_server->Get(pattern, counted);
    else if (method == "POST")
        m_server->Post(pattern, counted);
    else if (method == "PUT")
        m_server->Put(pattern, counted);
    else if (method == "PATCH")
        m_server->Patch(pattern, counted);
    else if (method == "DELETE")
        m_server->Delete(pattern, counted);
    else if (method == "OPTIONS")
        m_server->Options(pattern, counted);
    else
        throw std::invalid_argument("unsupported method " + method);
    return *this;
}

void LoopbackHttpServer::start()
{
    // A second start() while the thread exists does nothing.
    if (m_thread.joinable())
        return;
    if (m_options.port == 0) {
        m_port = m_server->bind_to_any_port(m_options.bind_address);
        if (m_port <= 0)
            throw std::runtime_error("loopback test server could not bind " + m_options.bind_address);
    } else {
        if (!m_server->bind_to_port(m_options.bind_address, m_options.port))
            throw std::runtime_error("loopback test server could not bind its port");
        m_port = m_options.port;
    }
    // The socket listens once bound, so clients may connect before the loop runs.
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        // Tells stop() that the loop has returned, so it does not wait for a running state that
        // will not come.
        m_loop_ended = true;
    });
}

void LoopbackHttpServer::stop()
{
    if (!m_thread.joinable())
        return;
    // cpp-httplib's stop() does nothing before its loop runs, and the loop would then
    // never end: a server stopped right after start() waits for its loop first.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!m_server->is_running() && !m_loop_ended && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_server->stop();
    m_thread.join();
}

std::string LoopbackHttpServer::url(std::string_view host, std::string_view path) const
{
    std::string name(host);
    // A colon marks an IPv6 literal, which a URL needs in brackets: "::1" becomes "[::1]", and a
    // name already bracketed stays as it is.
    if (name.find(':') != std::string::npos && name.front() != '[')
        name = "[" + name + "]";
    return std::string(m_options.https ? "https" : "http") + "://" + name + ":" + std::to_string(m_port) + std::string(path);
}

size_t LoopbackHttpServer::connection_count() const
{
    std::lock_guard guard(m_lock);
    return m_client_ports.size();
}

std::filesystem::path LoopbackHttpServer::ca_file() const
{
    if (!m_options.authority)
        throw std::logic_error("a plain HTTP test server has no CA");
    return m_options.authority->ca_file();
}

}
