/*
 * Listens on a loopback port while one background thread accepts connections, counts them and
 * closes them at once. The constructor has the socket and the wake pipe ready before it starts the
 * thread. The destructor writes to the pipe, joins the thread and only then closes the
 * descriptors, since the thread polls them until it ends. The counter is atomic because it may be
 * read from another thread meanwhile.
 */
#include "net/proxy_sink.h"

#include "core/named_thread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tallywick::net {

ProxySink::ProxySink()
{
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        throw std::system_error(errno, std::generic_category(), "proxy sink socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen_fd, 64) != 0
        || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        ::close(m_listen_fd);
        throw std::system_error(error, std::generic_category(), "proxy sink bind");
    }
    m_port = ntohs(address.sin_port);
    m_thread = core::start_named_thread("browser-proxy-sink", [this] { accept_loop(); });
}

ProxySink::~ProxySink()
{
    char byte = 0;
    [[maybe_unused]] auto written = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void ProxySink::accept_loop()
{
    for (;;) {
        pollfd fds[2] { { m_listen_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listener, so waiting connections cannot delay the shutdown.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++m_connections;
                ::close(client);
            }
        }
    }
}

}
