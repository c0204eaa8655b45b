#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace tallywick::net {

// A loopback listener that takes every connection and closes it unanswered. The
// guarded browser is told to use it as its proxy, so anything a page sends past the
// request interception (sockets, WebRTC, preconnects, beacons) ends here.
class ProxySink {
public:
    // Binds 127.0.0.1 on a free port and starts accepting; throws std::system_error.
    ProxySink();
    ~ProxySink();
    ProxySink(ProxySink const&) = delete;
    ProxySink& operator=(ProxySink const&) = delete;

    int port() const { return m_port; }
    // Connections taken so far.
    size_t connection_count() const { return m_connections.load(); }

private:
    void accept_loop();

    int m_listen_fd { -1 };
    int m_wake[2] { -1, -1 };
    int m_port { 0 };
    std::atomic<size_t> m_connections { 0 };
    std::jthread m_thread;
};

}
