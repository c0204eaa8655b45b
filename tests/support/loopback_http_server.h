#pragma once

// cpp-httplib's compile definitions come with tw_test_support (pkg-config); without
// them its classes would not match the installed library.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib must be used through tw_test_support (pkg-config cpp-httplib)"
#endif
#include <httplib.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_certificate_authority.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallywick::test_support {

// An HTTP or HTTPS server on a loopback address with a port of its own (port 0 bound),
// running on its own thread. Register routes, then start(). It refuses to bind
// anything but 127.0.0.0/8 or ::1.
class LoopbackHttpServer {
public:
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;

    struct Options {
        bool https { false };
        // Names the server certificate carries (https only).
        std::vector<std::string> certificate_names { "localhost" };
        // Shared when several servers must be trusted through one CA file; made when
        // absent.
        std::shared_ptr<TestCertificateAuthority> authority;
        std::string bind_address { "127.0.0.1" };
        int port { 0 }; // 0: any free port
    };

    LoopbackHttpServer();
    explicit LoopbackHttpServer(Options options);
    ~LoopbackHttpServer();
    LoopbackHttpServer(LoopbackHttpServer const&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer const&) = delete;

    // method: GET (also answers HEAD), POST, PUT, PATCH, DELETE or OPTIONS; the
    // pattern is cpp-httplib's regular expression over the path.
    LoopbackHttpServer& route(std::string const& method, std::string const& pattern, Handler handler);
    LoopbackHttpServer& get(std::string const& pattern, Handler handler) { return route("GET", pattern, std::move(handler)); }
    LoopbackHttpServer& post(std::string const& pattern, Handler handler) { return route("POST", pattern, std::move(handler)); }

    // Binds and starts serving; throws when the address cannot be bound.
    void start();
    void stop();

    int port() const { return m_port; }
    std::string const& bind_address() const { return m_options.bind_address; }
    bool is_https() const { return m_options.https; }
    // scheme://host:port + path, with the given host name (bracketed when IPv6).
    std::string url(std::string_view host, std::string_view path = "/") const;
    // scheme://bind address:port + path.
    std::string url(std::string_view path = "/") const { return url(m_options.bind_address, path); }
    // The CA that signed the server certificate (https only).
    std::filesystem::path ca_file() const;
    std::shared_ptr<TestCertificateAuthority> authority() const { return m_options.authority; }

    // Requests that reached a route (any route).
    size_t request_count() const { return m_requests.load(); }
    // Distinct client connections (address and port) that requests came over, to
    // tell reused connections from new ones.
    size_t connection_count() const;

    // For settings the interface does not cover (timeouts, keep-alive).
    httplib::Server& server() { return *m_server; }

private:
    Options m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port { 0 };
    std::atomic<size_t> m_requests { 0 };
    std::atomic<bool> m_loop_ended { false };
    mutable std::mutex m_lock;
    std::set<std::string> m_client_ports;
};

// True for 127.0.0.0/8 and ::1 texts.
bool is_loopback_address(std::string_view address);

}
