// The client's TLS stream: connecting, the handshake with its certificate and host-name
// checks, and the bounded reads and writes every command goes through.

#include "mail/imap_client.h"
#include "mail/imap_response_tokens.h"
#include "core/ascii.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tallywick::mail {

namespace {

using imap_tokens::starts_with_word;

// The answer decides in open() whether the certificate is matched against an IP address or a host
// name. The buffer has the IPv6 size because that is the larger of the two results.
bool is_ip_literal(std::string const& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

using Resolver = std::function<int(char const*, char const*, addrinfo const*, addrinfo**)>;
using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// getaddrinfo has no time-out of its own: a resolver that never answers would hang
// the run's connect. The lookup runs on its own thread; past the deadline the caller
// gives up, and the thread frees whatever its lookup later returns.
AddressList resolve_within(Resolver const& resolve, std::string const& host, std::string const& service,
    std::chrono::steady_clock::time_point deadline)
{
    // Shared by the caller and the lookup thread through a shared_ptr, so it lives until the later
    // of the two lets go. The mutex guards the flags that settle which side must free the address
    // list.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished { false };
        bool abandoned { false };
        int status { 0 };
        addrinfo* found { nullptr };
    };
    auto lookup = std::make_shared<Lookup>();
    Resolver call = resolve ? resolve : Resolver(&::getaddrinfo);
    // Everything is captured by value because the detached thread can outlive this call and its
    // arguments.
    std::thread([lookup, call, host, service] {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        int status = EAI_FAIL;
        try {
            status = call(host.c_str(), service.c_str(), &hints, &found);
        } catch (...) { // thread boundary: a failing lookup is a failed lookup
            status = EAI_FAIL;
        }
        std::lock_guard lock(lookup->mutex);
        // Nobody is waiting any more, so the result has to be freed here.
        if (lookup->abandoned) {
            if (found)
                ::freeaddrinfo(found);
            return;
        }
        lookup->status = status;
        lookup->found = found;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    std::unique_lock lock(lookup->mutex);
    // The lock is held again when the wait returns, so the thread either published its result
    // before this point or will see abandoned afterwards. The list can't be dropped by both sides
    // or freed twice.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        lookup->abandoned = true;
        throw ImapError("could not resolve the IMAP server: the lookup timed out");
    }
    if (lookup->status != 0 || !lookup->found) {
        if (lookup->found)
            ::freeaddrinfo(lookup->found);
        throw ImapError(std::string("could not resolve the IMAP server: ") + ::gai_strerror(lookup->status));
    }
    return AddressList(lookup->found, &::freeaddrinfo);
}

// Takes the oldest queued error, usually the nearest to the cause, and clears the rest so they
// can't be blamed on a later call.
std::string openssl_error_text()
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}

// ---------------------------------------------------------------------------------
// Transport: a non-blocking socket with TLS over memory BIOs, so that every wait is a
// poll with a time-out and writes never raise SIGPIPE.

struct ImapClient::Transport {
    int fd { -1 };
    SSL_CTX* ctx { nullptr };
    SSL* ssl { nullptr };
    BIO* rbio { nullptr }; // network -> TLS
    BIO* wbio { nullptr }; // TLS -> network
    bool eof { false };

    // Copes with a partly built transport, since open() may throw at any stage: each handle is
    // released only if it was set.
    ~Transport()
    {
        if (ssl)
            SSL_free(ssl); // frees both BIOs
        if (ctx)
            SSL_CTX_free(ctx);
        if (fd >= 0)
            ::close(fd);
    }
};

ImapClient::ImapClient(std::string host, uint16_t port, ImapClientOptions options)
    : m_host(std::move(host))
    , m_port(port)
    , m_options(std::move(options))
{
}

ImapClient::~ImapClient()
{
    close();
}

bool ImapClient::is_open() const
{
    return m_transport != nullptr;
}

// Does nothing when no connection is open, so the destructor can call it after an explicit close.
void ImapClient::close() noexcept
{
    if (!m_transport)
        return;
    if (m_transport->ssl && !m_broken) {
        // One best-effort close_notify; the bytes go out only if the socket takes them now.
        SSL_shutdown(m_transport->ssl);
        char buf[512];
        int n;
        // MSG_DONTWAIT and the ignored result keep close() from blocking or failing when the peer
        // is slow or gone.
        while ((n = BIO_read(m_transport->wbio, buf, sizeof buf)) > 0)
            (void)::send(m_transport->fd, buf, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Buffered bytes and pending commands belong to this connection and must not be matched with
    // the answers of the next one.
    m_transport.reset();
    m_buffer.clear();
    m_buffer_pos = 0;
    m_in_flight.clear(); // their answers went with the socket
    m_answered.clear();
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the events on fd for at most min(limit, deadline - now); false on time-out.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit, std::optional<Clock::time_point> deadline)
{
    // The end time is fixed once, so a poll restarted after a signal waits only for the remainder.
    auto until = Clock::now() + limit;
    if (deadline && *deadline < until)
        until = *deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // A negative time-out would make poll wait without limit; zero still checks once whether
        // the socket is ready.
        if (left < 0)
            left = 0;
        pollfd p { fd, events, 0 };
        int r = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
        // Also true for an error or hang-up on the socket, which the caller's next socket call
        // then reports.
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

}

void ImapClient::open()
{
    if (m_transport)
        throw ImapError("IMAP connection is already open");
    m_broken = false;
    auto transport = std::make_unique<Transport>();
    // One deadline spans the lookup, the connection attempts, the handshake and the greeting, so
    // the connect time-out bounds them together.
    auto deadline = Clock::now() + m_options.connect_timeout;

    // connect_address changes only where the socket goes. The certificate is still checked against
    // m_host.
    std::string dial = m_options.connect_address.empty() ? m_host : m_options.connect_address;
    AddressList addresses = resolve_within(m_options.resolve, dial, std::to_string(m_port), deadline);
    addrinfo* found = addresses.get();

    std::string last_error = "no address";
    // Tries the addresses in the resolver's order and stops at the first that connects; if none
    // does, the error of the last attempt is reported.
    for (addrinfo* ai = found; ai && transport->fd < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            if (!wait_fd(fd, POLLOUT, m_options.connect_timeout, deadline)) {
                last_error = "connect timed out";
                ::close(fd);
                continue;
            }
            // Writable means only that the attempt has ended. SO_ERROR tells how, and copying it
            // into errno lets the failure branch below serve immediate and delayed errors alike.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r != 0) {
            last_error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        // Commands are small writes that wait for an answer, so they should not be held back to be
        // merged with later data.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        transport->fd = fd;
    }
    if (transport->fd < 0)
        throw ImapError("could not connect to the IMAP server: " + last_error);

    transport->ctx = SSL_CTX_new(TLS_client_method());
    if (!transport->ctx)
        throw ImapError("TLS set-up failed: " + openssl_error_text());
    SSL_CTX_set_min_proto_version(transport->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(transport->ctx, SSL_VERIFY_PEER, nullptr);
    // A configured CA file replaces the system's trust anchors instead of adding to them.
    int loaded = m_options.ca_file.empty()
        ? SSL_CTX_set_default_verify_paths(transport->ctx)
        : SSL_CTX_load_verify_locations(transport->ctx, m_options.ca_file.c_str(), nullptr);
    if (loaded != 1)
        throw ImapError("could not load TLS trust anchors: " + openssl_error_text());

    transport->ssl = SSL_new(transport->ctx);
    transport->rbio = BIO_new(BIO_s_mem());
    transport->wbio = BIO_new(BIO_s_mem());
    if (!transport->ssl || !transport->rbio || !transport->wbio)
        throw ImapError("TLS set-up failed: " + openssl_error_text());
    // An empty memory BIO normally reads as end of file. With -1 it reports "try again", so
    // OpenSSL answers SSL_ERROR_WANT_READ and the loops know to fetch more from the socket.
    BIO_set_mem_eof_return(transport->rbio, -1);
    // The SSL object owns both BIOs from here on; the pointers in Transport are only borrowed.
    SSL_set_bio(transport->ssl, transport->rbio, transport->wbio);
    SSL_set_mode(transport->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // An address is matched against the certificate's IP entries and gets no SNI, which is defined
    // for host names only. For a name, SNI tells the server which certificate to present and
    // SSL_set1_host has the handshake check it.
    if (is_ip_literal(m_host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(transport->ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) != 1)
            throw ImapError("TLS set-up failed: bad IP address");
    } else {
        if (m_host.empty() || SSL_set_tlsext_host_name(transport->ssl, m_host.c_str()) != 1
            || SSL_set1_host(transport->ssl, m_host.c_str()) != 1)
            throw ImapError("TLS set-up failed: bad host name");
        // A wildcard must stand for the whole label, so a pattern such as "im*" does not match.
        SSL_set_hostflags(transport->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(transport->ssl);

    // The transport moves into the member before the handshake because send_all, fill and
    // read_line all work on m_transport.
    m_transport = std::move(transport);
    m_buffer.clear();
    m_buffer_pos = 0;
    // A failed handshake or greeting leaves no half-open transport behind.
    struct DropOnFailure {
        // A reference to the member, so any exception before keep is set, including those for a
        // bad greeting, leaves the client closed.
        std::unique_ptr<Transport>& transport;
        bool keep { false };
        ~DropOnFailure()
        {
            if (!keep)
                transport.reset();
        }
    } guard { m_transport };
    // Handshake: drive the state machine, moving bytes between BIOs and socket.
    for (;;) {
        ERR_clear_error();
        int r = SSL_do_handshake(m_transport->ssl);
        // The error must be read before send_all makes further OpenSSL calls, which could disturb
        // the error queue it depends on.
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_transport->ssl, r);
        // Flushed even on success or failure: the client's last handshake message or an alert may
        // still sit in wbio, and the server would wait for it.
        send_all({}, deadline);
        if (r == 1)
            break;
        if (err == SSL_ERROR_WANT_READ) {
            if (fill(deadline) == 0)
                fail("TLS handshake failed: connection closed by the server");
            continue;
        }
        // A certificate problem gets its own text, which says more than the general TLS error.
        long verify = SSL_get_verify_result(m_transport->ssl);
        if (verify != X509_V_OK)
            fail(std::string("TLS handshake failed: ") + X509_verify_cert_error_string(verify));
        fail("TLS handshake failed: " + openssl_error_text());
    }
    // The verify result is also X509_V_OK when the peer presented no certificate, so its presence
    // is tested separately.
    if (SSL_get_verify_result(m_transport->ssl) != X509_V_OK || !SSL_get0_peer_certificate(m_transport->ssl))
        fail("TLS handshake failed: the server's certificate was not verified");

    std::string greeting = read_line(deadline);
    if (starts_with_word(greeting, "* BYE"))
        fail("IMAP server refused the connection");
    if (!starts_with_word(greeting, "* OK") && !starts_with_word(greeting, "* PREAUTH"))
        fail("unexpected IMAP greeting");
    guard.keep = true;
}

// Reads socket bytes through TLS into the line buffer; returns the number of plain
// bytes added (0 = the server closed the connection).
size_t ImapClient::fill(std::optional<Clock::time_point> deadline)
{
    Transport& t = *m_transport;
    // Compacts only once at least half the buffer is consumed, so the bytes moved never outnumber
    // those dropped. With 60 of 100 bytes consumed, 40 move to the front and the position becomes
    // 0.
    if (m_buffer_pos > 0 && m_buffer_pos * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_buffer_pos);
        m_buffer_pos = 0;
    }
    char plain[16384];
    for (;;) {
        // TLS is asked before the socket, because an earlier recv may have brought in more records
        // than were read. Polling first could wait for data that has already arrived.
        if (SSL_is_init_finished(t.ssl)) {
            ERR_clear_error();
            int n = SSL_read(t.ssl, plain, sizeof plain);
            if (n > 0) {
                m_buffer.append(plain, size_t(n));
                return size_t(n);
            }
            int err = SSL_get_error(t.ssl, n);
            // Reading can make TLS produce output of its own, such as a reply to a key update,
            // which must go out before waiting for the server.
            send_all({}, deadline);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                fail("TLS read failed: " + openssl_error_text());
        }
        // Needs bytes from the network.
        if (t.eof)
            return 0;
        // read_timeout limits each wait for the socket, while the deadline, if given, limits the
        // whole operation.
        if (!wait_fd(t.fd, POLLIN, m_options.read_timeout, deadline))
            fail("timed out waiting for the IMAP server");
        char net[16384];
        ssize_t got = ::recv(t.fd, net, sizeof net, 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            fail(std::string("IMAP connection failed: ") + std::strerror(errno));
        }
        if (got == 0) {
            // Remembered so that later calls return 0 without polling a finished socket.
            t.eof = true;
            return 0;
        }
        BIO_write(t.rbio, net, int(got));
        if (!SSL_is_init_finished(t.ssl))
            return 1; // handshake progress: the caller drives the handshake again
    }
}

// Encrypts `bytes` (may be empty: only flushes) and sends everything pending.
void ImapClient::send_all(std::string_view bytes, std::optional<Clock::time_point> deadline)
{
    Transport& t = *m_transport;
    size_t offset = 0;
    // With empty bytes this loop is skipped, so the nested send_all({}) calls, here and in fill,
    // only flush and the recursion ends.
    while (offset < bytes.size()) {
        ERR_clear_error();
        // The 1 MiB limit keeps the length within int and bounds how much ciphertext gathers in
        // wbio before a flush.
        size_t chunk = std::min<size_t>(bytes.size() - offset, 1 << 20);
        int n = SSL_write(t.ssl, bytes.data() + offset, int(chunk));
        if (n > 0) {
            offset += size_t(n);
        } else {
            int err = SSL_get_error(t.ssl, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                fail("TLS write failed: " + openssl_error_text());
            // TLS must hear from the server before it can go on. Pending output goes first, since
            // the server may be waiting for it, and the same chunk is then retried because offset
            // has not moved. Plain bytes that fill reads meanwhile stay in m_buffer for the next
            // read.
            if (err == SSL_ERROR_WANT_READ) {
                send_all({}, deadline);
                if (fill(deadline) == 0)
                    fail("IMAP connection closed by the server");
                continue;
            }
        }
        // Flush what TLS produced before encrypting more.
        send_all({}, deadline);
    }
    char net[16384];
    for (;;) {
        int n = BIO_read(t.wbio, net, sizeof net);
        if (n <= 0)
            break;
        size_t sent = 0;
        // The bytes have already left wbio, so all of them must be sent before net is reused; a
        // gap would corrupt the TLS record stream.
        while (sent < size_t(n)) {
            ssize_t w = ::send(t.fd, net + sent, size_t(n) - sent, MSG_NOSIGNAL);
            if (w > 0) {
                sent += size_t(w);
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (!wait_fd(t.fd, POLLOUT, m_options.read_timeout, deadline))
                    fail("timed out sending to the IMAP server");
                continue;
            }
            fail(std::string("IMAP connection failed: ") + std::strerror(errno));
        }
    }
}

// Returns one line without its CRLF or bare LF. Bytes after it stay in m_buffer for the next
// read_line or read_exact.
std::string ImapClient::read_line(std::optional<Clock::time_point> deadline)
{
    size_t scanned = m_buffer_pos;
    for (;;) {
        size_t lf = m_buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            size_t end = lf;
            // The first test keeps an empty line from looking at a byte that belongs to the line
            // before.
            if (end > m_buffer_pos && m_buffer[end - 1] == '\r')
                --end;
            std::string line = m_buffer.substr(m_buffer_pos, end - m_buffer_pos);
            m_buffer_pos = lf + 1;
            return line;
        }
        scanned = m_buffer.size();
        // Checked only while the line has no LF yet, which stops a server from growing the buffer
        // without end.
        if (m_buffer.size() - m_buffer_pos > m_options.max_line_bytes)
            fail("IMAP response line too long");
        // Kept to measure how far fill moves the data. If 60 consumed bytes are erased from a
        // buffer of 100, scanned drops from 100 to 40 and the search resumes at the first new
        // byte.
        size_t before = m_buffer_pos;
        if (fill(deadline) == 0)
            fail("IMAP connection closed by the server");
        // fill() may have compacted the buffer.
        scanned -= std::min(scanned, before - m_buffer_pos);
    }
}

// Consumes exactly count bytes across as many fills as needed. With keep false they are discarded,
// yet the stream still ends up just past the literal.
void ImapClient::read_exact(std::string& out, size_t count, bool keep, std::optional<Clock::time_point> deadline)
{
    if (keep)
        out.reserve(out.size() + count);
    while (count > 0) {
        if (m_buffer_pos >= m_buffer.size()) {
            m_buffer.clear();
            m_buffer_pos = 0;
            if (fill(deadline) == 0)
                fail("IMAP connection closed inside a literal");
        }
        // Never takes more than the literal: with 10 bytes wanted and 4 buffered, it takes 4,
        // fills, then takes 6 and leaves the rest for read_line.
        size_t take = std::min(count, m_buffer.size() - m_buffer_pos);
        if (keep)
            out.append(m_buffer, m_buffer_pos, take);
        m_buffer_pos += take;
        count -= take;
    }
}

}
