/*
 * Runs a small HTTP proxy on a loopback port that connects only to loopback targets and records
 * what it was asked for. The constructor binds the port and starts an accept thread, which gives
 * each client its own worker in serve(). A worker reads the request head, opens the upstream for a
 * CONNECT or an absolute http target, and then copies bytes both ways until one side ends. Request
 * lines, Host headers, workers and open sockets are shared under one lock; stop() uses the socket
 * list to wake blocked workers before joining them.
 */
#include "tests/support/connect_proxy.h"

#include "tests/support/loopback_http_server.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace tallywick::test_support {

namespace {

// A socket, with TLS on top for the client side of an https proxy.
struct Channel {
    int fd { -1 };
    // Null means plain TCP. The struct does not own the socket or the TLS object; serve() releases
    // both.
    SSL* ssl { nullptr };

    // SSL_read results of zero or less all become -1, so callers can treat anything not positive
    // as the end of the stream, with or without TLS.
    ssize_t receive(char* buffer, size_t size) const
    {
        if (ssl) {
            int got = SSL_read(ssl, buffer, static_cast<int>(size));
            return got > 0 ? got : -1;
        }
        return ::recv(fd, buffer, size, 0);
    }
    // Bytes that OpenSSL has already decrypted and buffered are no longer on the socket, so poll()
    // would not report them.
    bool pending() const { return ssl && SSL_pending(ssl) > 0; }
};

// Repeats until everything is written, since one call may take only part of the data. False means
// the peer is gone or the write failed.
bool send_all(Channel const& channel, std::string_view data)
{
    while (!data.empty()) {
        ssize_t sent = channel.ssl ? SSL_write(channel.ssl, data.data(), static_cast<int>(data.size()))
                                   : ::send(channel.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

bool send_all(int socket, std::string_view data)
{
    return send_all(Channel { socket, nullptr }, data);
}

// Reads up to the end of the header block; what came after it stays in `rest`.
bool read_head(Channel const& socket, std::string& head, std::string& rest)
{
    // Gives up once 64 KiB have arrived without a blank line, so an endless header cannot grow the
    // buffer without limit. Also returns false when the peer closes early.
    std::string buffer;
    char chunk[4096];
    while (buffer.size() < 65536) {
        // The whole buffer is searched each time, so a terminator split across two reads is still
        // found.
        auto end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The four terminator bytes stay in head; later header parsing relies on each line
            // ending in CRLF.
            head = buffer.substr(0, end + 4);
            rest = buffer.substr(end + 4);
            return true;
        }
        ssize_t got = socket.receive(chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(got));
    }
    return false;
}

// Splits "host:port" or "[v6]:port".
bool split_authority(std::string const& authority, std::string& host, int& port)
{
    std::string port_text;
    // In "[::1]:8080" the closing bracket is at index 4, so the host becomes "::1" and the port
    // text starts at index 6. The brackets keep the colons of the address apart from the one
    // before the port.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
            return false;
        host = authority.substr(1, close - 1);
        port_text = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        if (colon == std::string::npos)
            return false;
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    // At most five digits keeps std::stoi within range. A value such as 99999 passes here and is
    // turned down by the range check below.
    if (port_text.empty() || port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
        return false;
    port = std::stoi(port_text);
    return port > 0 && port < 65536;
}

// Returns a connected socket that the caller must close, or -1.
int connect_loopback(std::string const& host, int port)
{
    // Any other host is refused, so a test cannot reach the network through this proxy.
    if (!is_loopback_address(host))
        return -1;
    // Large enough for either address family; length records how much of it is used.
    sockaddr_storage storage {};
    socklen_t length = 0;
    // Only an IPv6 address contains a colon, because the port has already been split off.
    if (host.find(':') == std::string::npos) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    }
    int socket = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

// Copies in both directions on one thread. It returns as soon as either side closes or fails, and
// leaves closing the sockets to serve().
void relay(Channel const& client, int upstream)
{
    Channel const ends[2] = { client, Channel { upstream, nullptr } };
    pollfd fds[2] = { { client.fd, POLLIN, 0 }, { upstream, POLLIN, 0 } };
    char buffer[16384];
    for (;;) {
        // Cleared on each round because poll() may be skipped below; stale flags would then cause
        // a blocking read on a side with nothing to give.
        fds[0].revents = fds[1].revents = 0;
        // Waiting while decrypted bytes are at hand could block for good, since the client may
        // send nothing more until it is answered.
        if (!client.pending() && ::poll(fds, 2, -1) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            // Hang-up and error count as ready too, so that the following read reports the end.
            bool ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || (i == 0 && client.pending());
            if (!ready)
                continue;
            ssize_t got = ends[i].receive(buffer, sizeof buffer);
            if (got <= 0)
                return;
            if (!send_all(ends[1 - i], std::string_view(buffer, static_cast<size_t>(got))))
                return;
        }
    }
}

// Returns the first field of that name, compared without regard to case, or an empty string. The
// search starts at the first CRLF and so passes over the request line.
std::string header_value(std::string const& head, std::string_view name)
{
    size_t position = head.find("\r\n");
    while (position != std::string::npos && position + 2 < head.size()) {
        size_t end = head.find("\r\n", position + 2);
        std::string line = head.substr(position + 2, end - position - 2);
        auto colon = line.find(':');
        // Comparing the colon's position with the length of the name rules out longer and shorter
        // names, and keeps the comparison inside the line.
        if (colon != std::string::npos && colon == name.size()
            && std::equal(name.begin(), name.end(), line.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); })) {
            size_t start = line.find_first_not_of(' ', colon + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
        position = end;
    }
    return {};
}

}

ConnectProxy::ConnectProxy()
    : ConnectProxy(std::nullopt)
{
}

ConnectProxy::ConnectProxy(std::optional<Tls> tls)
{
    if (tls) {
        // OpenSSL writes without MSG_NOSIGNAL; a client that hangs up must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        // The context is kept for all connections; serve() makes one TLS object from it for each
        // client.
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (!context || SSL_CTX_use_certificate_chain_file(context, tls->certificate_file.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(context, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            throw std::runtime_error("proxy TLS set-up failed");
        }
        m_tls_context = context;
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        throw std::runtime_error("proxy socket could not be made");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, and getsockname() reads the choice back. Tests
    // running at the same time therefore do not collide.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listener);
        throw std::runtime_error("proxy could not bind a loopback port");
    }
    m_port = ntohs(address.sin_port);
    // Started last, because the thread uses the listener and the TLS context at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy()
{
    stop();
}

void ConnectProxy::stop()
{
    // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
    if (m_stopping.exchange(true))
        return;
    ::shutdown(m_listener, SHUT_RDWR);
    // The shutdown above wakes the blocked accept. The listener is closed only after the join, so
    // its number cannot be reused while the thread still refers to it.
    if (m_acceptor.joinable())
        m_acceptor.join();
    ::close(m_listener);
    std::vector<std::thread> workers;
    {
        // The acceptor has ended, so no worker can be added any more. The threads are moved out
        // and joined without the lock, because each worker needs that lock to finish.
        std::lock_guard guard(m_lock);
        // Sockets are shut down here but not closed: this ends blocked reads, and each worker then
        // closes its own.
        for (int socket : m_open_sockets)
            ::shutdown(socket, SHUT_RDWR);
        workers = std::move(m_workers);
    }
    for (auto& worker : workers)
        worker.join();
    // Freed after the joins, since workers may use it until they end. Without TLS the pointer is
    // null, which SSL_CTX_free accepts.
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls_context));
    m_tls_context = nullptr;
}

std::vector<std::string> ConnectProxy::request_lines() const
{
    // Returns a copy made under the lock, so a test can look at it while workers go on recording.
    std::lock_guard guard(m_lock);
    return m_request_lines;
}

std::vector<std::string> ConnectProxy::forwarded_host_headers() const
{
    std::lock_guard guard(m_lock);
    return m_host_headers;
}

void ConnectProxy::accept_loop()
{
    while (!m_stopping) {
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (m_stopping)
                return;
            continue;
        }
        // The socket is listed before its worker can take the lock to remove it again.
        std::lock_guard guard(m_lock);
        m_open_sockets.push_back(client);
        m_workers.emplace_back([this, client] { serve(client); });
    }
}

// Handles one client from handshake to close. Ownership of the client socket passes to this call,
// and the upstream socket, if one is opened, is closed here as well.
void ConnectProxy::serve(int client)
{
    int upstream = -1;
    // The upstream is listed too, so that stop() can end a relay waiting on either side.
    auto track = [this](int socket) {
        std::lock_guard guard(m_lock);
        m_open_sockets.push_back(socket);
    };
    Channel channel { client, nullptr };
    if (m_tls_context) {
        channel.ssl = SSL_new(static_cast<SSL_CTX*>(m_tls_context));
        SSL_set_fd(channel.ssl, client);
        // After a failed handshake the channel is marked unusable and the request part is skipped.
        // The socket itself is still closed at the end through client.
        if (SSL_accept(channel.ssl) != 1) {
            SSL_free(channel.ssl);
            channel.ssl = nullptr;
            channel.fd = -1; // nothing is read from a failed handshake
        }
    }
    std::string head, rest;
    if (channel.fd >= 0 && read_head(channel, head, rest)) {
        std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard guard(m_lock);
            m_request_lines.push_back(line);
        }
        // A line such as "GET target HTTP/1.1" is cut at its two spaces into method and target;
        // the part from the second space on is reused when forwarding.
        auto first_space = line.find(' ');
        auto second_space = line.find(' ', first_space + 1);
        std::string method = line.substr(0, first_space);
        std::string target = first_space == std::string::npos ? "" : line.substr(first_space + 1, second_space - first_space - 1);
        std::string host;
        int port = 0;
        if (method == "CONNECT") {
            if (split_authority(target, host, port) && (upstream = connect_loopback(host, port)) >= 0) {
                track(upstream);
                // The client waits for this reply before it speaks to the target, so it has to go
                // out before relaying starts.
                send_all(channel, "HTTP/1.1 200 Connection established\r\n\r\n");
                // Bytes read along with the header are no longer on the socket, so relay() would
                // not see them.
                if (!rest.empty())
                    send_all(upstream, rest);
                relay(channel, upstream);
            } else {
                send_all(channel, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
        } else if (target.rfind("http://", 0) == 0) {
            std::string after = target.substr(7);
            auto slash = after.find('/');
            std::string authority = after.substr(0, slash);
            std::string path = slash == std::string::npos ? "/" : after.substr(slash);
            // Adds the default port when none is given. A bracketed IPv6 address has colons of its
            // own, so it is recognised by its brackets: "[::1]" becomes "[::1]:80".
            if (authority.find(':') == std::string::npos || (authority.front() == '[' && authority.back() == ']'))
                authority += ":80";
            {
                std::lock_guard guard(m_lock);
                // Recorded before connecting, so a request that is then refused leaves its Host
                // header as well.
                m_host_headers.push_back(header_value(head, "Host"));
            }
            if (split_authority(authority, host, port) && (upstream = connect_loopback(host, port)) >= 0) {
                track(upstream);
                // One request per connection: the origin is told to close when done.
                std::string forwarded = method + " " + path + line.substr(second_space) + "\r\nConnection: close\r\n";
                // Starts after the request line, which was rewritten above to carry only the path,
                // as an origin server expects.
                size_t position = head.find("\r\n") + 2;
                while (position < head.size()) {
                    size_t end = head.find("\r\n", position);
                    std::string field = head.substr(position, end - position);
                    position = end + 2;
                    if (field.empty())
                        break;
                    // The lower-case copy is for comparing only; the field is forwarded as the
                    // client wrote it.
                    std::string lower = field;
                    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                    // These fields concern the client's connection to the proxy and would
                    // contradict the Connection: close already added.
                    if (lower.rfind("connection:", 0) == 0 || lower.rfind("proxy-connection:", 0) == 0
                        || lower.rfind("keep-alive:", 0) == 0)
                        continue;
                    forwarded += field + "\r\n";
                }
                // The blank line ends the header, and rest holds any part of the body that has
                // already been read. The remainder of the body follows through relay().
                forwarded += "\r\n" + rest;
                send_all(upstream, forwarded);
                relay(channel, upstream);
            } else {
                send_all(channel, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
        } else {
            send_all(channel, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
    // Tells the client that the TLS stream ends here, which must happen while the socket is still
    // open.
    if (channel.ssl) {
        SSL_shutdown(channel.ssl);
        SSL_free(channel.ssl);
    }
    std::lock_guard guard(m_lock);
    // Removing and closing happen under one lock. Otherwise stop() could shut down a number that
    // the system had already given to another socket. Upstream is still -1 if no connection was
    // made.
    for (int socket : { client, upstream }) {
        if (socket < 0)
            continue;
        m_open_sockets.erase(std::remove(m_open_sockets.begin(), m_open_sockets.end(), socket), m_open_sockets.end());
        ::close(socket);
    }
}

}
