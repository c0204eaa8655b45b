/*
 * Accepts TLS connections on a loopback port and answers each IMAP command with what the handler
 * registered under its name returns. start() opens the sockets and launches a thread in run(),
 * which passes one client after another to serve(); that does the handshake, joins literals into
 * whole commands, records them and sends the replies through Connection. The test's thread and the
 * server's thread share m_received under m_mutex, while m_handlers has no lock and must be filled
 * before start(). stop() writes to a pipe that the waits watch, shuts the current client's socket
 * down and joins the thread.
 */
#include "tests/support/scripted_imap_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace tallywick::test_support {

namespace {

// Changes only ASCII a to z, so the result does not depend on the locale and other bytes pass
// through as they are.
std::string upper(std::string text)
{
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    }
    return text;
}

// Blocking TLS reads and writes over a socket, with every wait also watching the
// wake pipe so that stop() never hangs on a silent client.
class Connection {
public:
    // Borrows the TLS object and both descriptors: serve() frees the first, run() closes the
    // socket and stop() closes the pipe.
    Connection(SSL* ssl, int fd, int wake)
        : m_ssl(ssl)
        , m_fd(fd)
        , m_wake(wake)
    {
    }

    bool wait_readable()
    {
        // Bytes OpenSSL has already decrypted no longer show on the socket, so poll() could wait
        // forever for data that is in hand.
        if (SSL_pending(m_ssl) > 0)
            return true;
        pollfd fds[2] { { m_fd, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        for (;;) {
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || (fds[1].revents & POLLIN))
                return false;
            return true;
        }
    }

    bool fill()
    {
        if (!wait_readable())
            return false;
        char buf[16384];
        // A readable socket may hold only part of a TLS record, so this call can still block;
        // stop() ends that by shutting the socket down.
        int n = SSL_read(m_ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_buffer.append(buf, size_t(n));
        return true;
    }

    // Takes one line out of m_buffer without its LF or CRLF, reading more until an LF turns up.
    // Returns nullopt once the client has gone or the server is stopping; a last line without an
    // LF is never delivered.
    std::optional<std::string> line()
    {
        for (;;) {
            auto lf = m_buffer.find('\n');
            if (lf != std::string::npos) {
                std::string out = m_buffer.substr(0, lf);
                m_buffer.erase(0, lf + 1);
                if (!out.empty() && out.back() == '\r')
                    out.pop_back();
                return out;
            }
            if (!fill())
                return std::nullopt;
        }
    }

    // Literals are counted, not delimited, so a CR or LF inside them is plain data here. Bytes
    // beyond count stay in m_buffer for the next line().
    std::optional<std::string> bytes(size_t count)
    {
        while (m_buffer.size() < count) {
            if (!fill())
                return std::nullopt;
        }
        std::string out = m_buffer.substr(0, count);
        m_buffer.erase(0, count);
        return out;
    }

    bool write(std::string const& data)
    {
        size_t offset = 0;
        while (offset < data.size()) {
            // SSL_write takes an int length, so each call gets at most 1 MiB: a reply of 2.5 MiB
            // goes out as 1, 1 and 0.5.
            int n = SSL_write(m_ssl, data.data() + offset, int(std::min<size_t>(data.size() - offset, 1 << 20)));
            if (n <= 0)
                return false;
            offset += size_t(n);
        }
        return true;
    }

    // Holds the connection open, answering nothing, until the client goes or the
    // server stops.
    void stall()
    {
        pollfd fds[2] { { m_fd, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            int r = ::poll(fds, 2, -1);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || (fds[1].revents & POLLIN))
                return;
            char buf[4096];
            // Reads beneath TLS and drops the bytes, so that poll() does not fire again for old
            // data and a close shows up as 0. The TLS stream is unusable afterwards, which is why
            // serve() ends the connection after a stall.
            if (::recv(m_fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    }

private:
    SSL* m_ssl;
    int m_fd;
    int m_wake;
    // Decrypted bytes not yet taken; when a client sends several commands at once, the start of
    // the next one is already here.
    std::string m_buffer;
};

}

ScriptedImapServer::ScriptedImapServer(std::string host_name)
{
    // The server writes through OpenSSL's socket BIO: a client that has already
    // closed must not end the test process with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    m_tls = make_test_tls_identity(m_dir / "tls", host_name);
    on("LOGIN", [](Command const& c) { return Reply { tagged(c, "OK", "[CAPABILITY IMAP4rev1] logged in") }; });
    on("LOGOUT", [](Command const& c) { return Reply { "* BYE logging out\r\n" + tagged(c), Reply::After::Close }; });
    on("EXAMINE", [](Command const& c) { return Reply { "* 0 EXISTS\r\n" + tagged(c, "OK", "[READ-ONLY] examined") }; });
    on("SELECT", [](Command const& c) { return Reply { "* 0 EXISTS\r\n" + tagged(c, "OK", "[READ-WRITE] selected") }; });
    on("ID", [](Command const& c) { return Reply { "* ID NIL\r\n" + tagged(c) }; });
    on("UID SEARCH", [](Command const& c) { return Reply { "* SEARCH\r\n" + tagged(c) }; });
    on("UID FETCH", [](Command const& c) { return Reply { tagged(c) }; });
    on("NOOP", [](Command const& c) { return Reply { tagged(c) }; });
}

ScriptedImapServer::~ScriptedImapServer()
{
    stop();
}

void ScriptedImapServer::on(std::string const& name, Handler handler)
{
    // serve() looks names up in upper case, so "uid fetch" and "UID FETCH" must end up as one
    // entry.
    m_handlers[upper(name)] = std::move(handler);
}

std::string ScriptedImapServer::tagged(Command const& command, std::string const& status, std::string const& text)
{
    return command.tag + " " + status + " " + text + "\r\n";
}

std::string ScriptedImapServer::literal(std::string const& bytes)
{
    // The size counts bytes, not characters, and the caller adds whatever follows the data,
    // including the final CRLF.
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

std::vector<ScriptedImapServer::Command> ScriptedImapServer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::vector<ScriptedImapServer::Command> ScriptedImapServer::received(std::string const& name) const
{
    std::vector<Command> out;
    // received() takes the lock and returns a copy, so the loop needs no lock. Holding m_mutex
    // around this call would deadlock, as it is not recursive.
    for (auto& command : received()) {
        if (command.name == upper(name))
            out.push_back(command);
    }
    return out;
}

void ScriptedImapServer::start()
{
    // A second call on a running server changes nothing. After stop() the server can be started
    // again and gets a newly chosen port.
    if (m_thread.joinable())
        return;
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind() and getsockname() reads it back
    // for port().
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listen_fd, 8) != 0 || ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted IMAP server cannot listen");
    m_port = ntohs(addr.sin_port);
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void ScriptedImapServer::stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    // Nothing reads this byte, so the pipe stays readable and each later poll() on it returns at
    // once, in run() as well as in Connection.
    char byte = 1;
    (void)!::write(m_wake[1], &byte, 1);
    // The pipe cannot interrupt a thread that is inside SSL_accept, SSL_read or SSL_write;
    // shutting the socket down makes those return.
    int client = m_client_fd.load();
    if (client >= 0)
        ::shutdown(client, SHUT_RDWR);
    // The thread polls these descriptors until it ends, so they are closed only after the join.
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    m_listen_fd = m_wake[0] = m_wake[1] = -1;
}

void ScriptedImapServer::run()
{
    while (!m_stopping) {
        pollfd fds[2] { { m_listen_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || (fds[1].revents & POLLIN))
            return;
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        m_client_fd = fd;
        serve(fd);
        m_client_fd = -1;
        ::close(fd);
    }
}

void ScriptedImapServer::serve(int fd)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return;
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_file(ctx, m_tls.server_cert.c_str(), SSL_FILETYPE_PEM) == 1
        && SSL_CTX_use_PrivateKey_file(ctx, m_tls.server_key.c_str(), SSL_FILETYPE_PEM) == 1)
        ssl = SSL_new(ctx);
    if (ssl) {
        // The TLS object does not take ownership of the descriptor, so SSL_free leaves it open for
        // run() to close.
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            Connection connection(ssl, fd, m_wake[0]);
            if (connection.write(m_greeting + "\r\n")) {
                for (;;) {
                    auto first = connection.line();
                    if (!first)
                        break;
                    // Gather the command's literals: "{n}" ends a line, the bytes follow.
                    std::string whole = *first;
                    bool broken = false;
                    // For "a1 LOGIN {4}" open is 9 and digits is "4"; with the bytes "user" and
                    // the following line " {4}", whole becomes "a1 LOGIN user {4}" and the loop
                    // goes round for the second literal. The shortest marker, "{0}", has 3
                    // characters.
                    while (whole.size() >= 3 && whole.back() == '}') {
                        auto open = whole.rfind('{');
                        if (open == std::string::npos)
                            break;
                        std::string digits = whole.substr(open + 1, whole.size() - open - 2);
                        bool sync = true;
                        // "{4+}" is the non-synchronizing form: the client sends the bytes without
                        // waiting, so it gets no go-ahead.
                        if (!digits.empty() && digits.back() == '+') {
                            sync = false;
                            digits.pop_back();
                        }
                        // Braces around anything but digits are ordinary text; this leaves only
                        // the literal loop and the line is handled as it stands.
                        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ::isdigit))
                            break;
                        if (sync && !connection.write("+ go ahead\r\n")) {
                            broken = true;
                            break;
                        }
                        auto bytes = connection.bytes(std::stoul(digits));
                        auto rest = bytes ? connection.line() : std::nullopt;
                        if (!rest) {
                            broken = true;
                            break;
                        }
                        whole = whole.substr(0, open) + *bytes + *rest;
                    }
                    if (broken)
                        break;
                    Command command;
                    command.line = whole;
                    // "a2 uid fetch 1:5 (FLAGS)" gives tag "a2", name "UID FETCH" and arguments
                    // "1:5 (FLAGS)". Without a space the whole line is the tag and the name is
                    // empty, which gets the BAD answer unless a handler has that name.
                    auto space = whole.find(' ');
                    command.tag = whole.substr(0, space);
                    std::string rest = space == std::string::npos ? std::string() : whole.substr(space + 1);
                    auto word_end = rest.find(' ');
                    command.name = upper(rest.substr(0, word_end));
                    command.arguments = word_end == std::string::npos ? std::string() : rest.substr(word_end + 1);
                    if (command.name == "UID") {
                        auto next = command.arguments.find(' ');
                        command.name += " " + upper(command.arguments.substr(0, next));
                        command.arguments = next == std::string::npos ? std::string() : command.arguments.substr(next + 1);
                    }
                    {
                        // Recorded before the handler runs and the reply goes out, so a test that
                        // has seen the answer also finds the command in received().
                        std::lock_guard lock(m_mutex);
                        m_received.push_back(command);
                    }
                    Reply reply;
                    auto handler = m_handlers.find(command.name);
                    if (handler != m_handlers.end())
                        reply = handler->second(command);
                    else
                        reply.bytes = tagged(command, "BAD", "unknown command");
                    // A handler may leave bytes empty to say nothing and still continue, close or
                    // stall.
                    if (!reply.bytes.empty() && !connection.write(reply.bytes))
                        break;
                    if (reply.after == Reply::After::Close)
                        break;
                    if (reply.after == Reply::After::Stall) {
                        connection.stall();
                        break;
                    }
                }
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
}

}
