#include "tests/support/loopback_http_server.h"

#include <chrono>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

namespace tallywick::test_support {

namespace {

[[noreturn]] void fail(char const* what)
{
    throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* new_key()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key)
        fail("key generation failed");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, char const* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension)
        fail("extension could not be made");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* new_certificate(EVP_PKEY* key, std::string const& common_name, long serial)
{
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

void write_pem(std::filesystem::path const& path, X509* cert, EVP_PKEY* key)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        fail("file could not be written");
    bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!ok)
        fail("PEM could not be written");
}

bool is_ip_text(std::string const& text)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}

bool is_loopback_address(std::string_view address)
{
    std::string text(address);
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

TestCertificateAuthority::TestCertificateAuthority()
{
    auto* key = new_key();
    auto* cert = new_certificate(key, "Tallywick Test CA", 1);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, key, EVP_sha256()) == 0)
        fail("CA could not be signed");
    m_key = key;
    m_cert = cert;
    m_ca_file = m_dir / "ca.pem";
    write_pem(m_ca_file, cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority()
{
    X509_free(static_cast<X509*>(m_cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_key));
}

TestCertificateAuthority::ServerCertificate TestCertificateAuthority::issue(std::vector<std::string> const& names)
{
    if (names.empty())
        fail("a server certificate needs a name");
    auto* ca_cert = static_cast<X509*>(m_cert);
    auto* ca_key = static_cast<EVP_PKEY*>(m_key);
    EVP_PKEY* key = new_key();
    X509* cert = new_certificate(key, names.front(), 100 + ++m_issued);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    std::string alt_names;
    for (auto const& name : names) {
        if (!alt_names.empty())
            alt_names += ",";
        alt_names += (is_ip_text(name) ? "IP:" : "DNS:") + name;
    }
    add_extension(cert, ca_cert, NID_subject_alt_name, alt_names.c_str());
    add_extension(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, ca_cert, NID_ext_key_usage, "serverAuth");
    add_extension(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
    bool signed_ok = X509_sign(cert, ca_key, EVP_sha256()) != 0;
    ServerCertificate out;
    std::string stem = "server-" + std::to_string(m_issued);
    out.certificate_file = m_dir / (stem + ".pem");
    out.key_file = m_dir / (stem + ".key");
    if (signed_ok) {
        write_pem(out.certificate_file, cert, nullptr);
        write_pem(out.key_file, nullptr, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!signed_ok)
        fail("server certificate could not be signed");
    return out;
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
    stop();
}

LoopbackHttpServer& LoopbackHttpServer::route(std::string const& method, std::string const& pattern, Handler handler)
{
    auto counted = [this, handler = std::move(handler)](httplib::Request const& request, httplib::Response& response) {
        {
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
