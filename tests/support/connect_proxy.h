#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::test_support {

// A small HTTP proxy on 127.0.0.1 with a port of its own: CONNECT tunnels, and plain
// requests in absolute form forwarded one per connection. It only ever connects to
// loopback addresses; any other target is answered with 403. Given a certificate it
// speaks TLS to its clients (an https proxy).
class ConnectProxy {
public:
    struct Tls {
        std::filesystem::path certificate_file;
        std::filesystem::path key_file;
    };

    ConnectProxy();
    explicit ConnectProxy(std::optional<Tls> tls);
    ~ConnectProxy();
    ConnectProxy(ConnectProxy const&) = delete;
    ConnectProxy& operator=(ConnectProxy const&) = delete;

    int port() const { return m_port; }
    // Request lines received, in order ("CONNECT 127.0.0.1:4443 HTTP/1.1", ...).
    std::vector<std::string> request_lines() const;
    // Host header of each forwarded plain request.
    std::vector<std::string> forwarded_host_headers() const;

    void stop();

private:
    void accept_loop();
    void serve(int client);

    void* m_tls_context { nullptr }; // SSL_CTX
    int m_listener { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    std::vector<std::thread> m_workers;
    std::vector<int> m_open_sockets;
    std::vector<std::string> m_request_lines;
    std::vector<std::string> m_host_headers;
};

}
