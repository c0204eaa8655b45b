#include "mail/imap_client.h"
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
#include <cstring>
#include <unordered_map>

namespace tallywick::mail {

namespace {

using core::ascii_upper;

std::string upper(std::string_view text)
{
    return core::ascii_upper(text);
}

bool starts_with_word(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (ascii_upper(text[i]) != word[i])
            return false;
    }
    return text.size() == word.size() || text[word.size()] == ' ';
}

bool is_ip_literal(std::string const& host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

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

// Splits a response into its text segments and the literals between them; segment i
// ends where literal i begins.
struct Cursor {
    std::vector<std::string> const& text;
    std::vector<ImapValue>& literals;
    // What the parsed values may still take in memory (null: no bound). A value costs
    // far more than the text it came from, so the line cap alone does not bound it.
    size_t* allowance { nullptr };
    bool exhausted { false };
    size_t segment { 0 };
    size_t pos { 0 };

    bool charge(size_t bytes)
    {
        if (!allowance)
            return true;
        if (bytes > *allowance) {
            exhausted = true;
            return false;
        }
        *allowance -= bytes;
        return true;
    }

    bool at_segment_end() const { return pos >= text[segment].size(); }
    bool literal_next() const { return at_segment_end() && segment < literals.size(); }
    bool at_end() const { return at_segment_end() && segment >= literals.size(); }
    char peek() const { return at_segment_end() ? '\0' : text[segment][pos]; }

    void skip_spaces()
    {
        while (!at_segment_end() && text[segment][pos] == ' ')
            ++pos;
    }

    ImapValue take_literal()
    {
        ImapValue value = std::move(literals[segment]);
        ++segment;
        pos = 0;
        return value;
    }

    static bool atom_char(char c)
    {
        return c != ' ' && c != '(' && c != ')' && c != '"' && c != '{' && c != '\0' && static_cast<unsigned char>(c) >= 0x20
            && c != 0x7f;
    }

    // An atom; a '[' inside it runs to its ']' with spaces and parentheses allowed, so
    // "BODY[HEADER.FIELDS (DATE)]<0>" is one token.
    std::optional<std::string> atom()
    {
        std::string const& line = text[segment];
        size_t start = pos;
        while (pos < line.size()) {
            char c = line[pos];
            if (c == '[') {
                size_t close = line.find(']', pos);
                if (close == std::string::npos)
                    return std::nullopt;
                pos = close + 1;
                continue;
            }
            if (!atom_char(c) || c == ']')
                break;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        return line.substr(start, pos - start);
    }

    std::optional<std::string> quoted()
    {
        std::string const& line = text[segment];
        std::string out;
        ++pos; // opening quote
        while (pos < line.size()) {
            char c = line[pos++];
            if (c == '"')
                return out;
            if (c == '\\') {
                if (pos >= line.size())
                    return std::nullopt;
                c = line[pos++];
            }
            out.push_back(c);
        }
        return std::nullopt;
    }

    std::optional<ImapValue> value(int depth = 0)
    {
        if (depth > 64)
            return std::nullopt;
        if (!charge(sizeof(ImapValue)))
            return std::nullopt;
        skip_spaces();
        if (literal_next())
            return take_literal();
        if (at_segment_end())
            return std::nullopt;
        char c = peek();
        if (c == '(') {
            ++pos;
            ImapValue list;
            list.kind = ImapValue::Kind::List;
            for (;;) {
                skip_spaces();
                if (!literal_next() && peek() == ')') {
                    ++pos;
                    return list;
                }
                auto item = value(depth + 1);
                if (!item)
                    return std::nullopt;
                list.items.push_back(std::move(*item));
            }
        }
        if (c == '"') {
            auto text_value = quoted();
            if (!text_value || !charge(text_value->size()))
                return std::nullopt;
            ImapValue v;
            v.kind = ImapValue::Kind::String;
            v.text = std::move(*text_value);
            return v;
        }
        auto word = atom();
        if (!word || !charge(word->size()))
            return std::nullopt;
        ImapValue v;
        if (upper(*word) == "NIL") {
            v.kind = ImapValue::Kind::Nil;
        } else {
            v.kind = ImapValue::Kind::Atom;
            v.text = std::move(*word);
        }
        return v;
    }
};

std::optional<uint32_t> parse_number(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > UINT32_MAX)
        return std::nullopt;
    return uint32_t(v);
}

// Parses "(name value name value ...)" of one FETCH response into the record.
bool parse_fetch_attributes(Cursor& cursor, FetchRecord& record)
{
    cursor.skip_spaces();
    if (cursor.literal_next() || cursor.peek() != '(')
        return false;
    ++cursor.pos;
    for (;;) {
        cursor.skip_spaces();
        if (!cursor.literal_next() && cursor.peek() == ')') {
            ++cursor.pos;
            return true;
        }
        if (cursor.literal_next())
            return false;
        auto name = cursor.atom();
        if (!name || !cursor.charge(sizeof(std::pair<std::string, ImapValue>) + name->size()))
            return false;
        auto value = cursor.value();
        if (!value)
            return false;
        std::string canonical = canonical_fetch_item(*name);
        if (auto* existing = record.find(canonical))
            *existing = std::move(*value);
        else
            record.attributes.emplace_back(std::move(canonical), std::move(*value));
    }
}

}

ImapValue const* FetchRecord::find(std::string_view canonical_name) const
{
    for (auto const& [name, value] : attributes) {
        if (name == canonical_name)
            return &value;
    }
    return nullptr;
}

ImapValue* FetchRecord::find(std::string_view canonical_name)
{
    for (auto& [name, value] : attributes) {
        if (name == canonical_name)
            return &value;
    }
    return nullptr;
}

std::string canonical_fetch_item(std::string_view item)
{
    std::string out;
    out.reserve(item.size());
    bool space = false;
    for (char c : item) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.empty() && out.back() != '(' && c != ')')
            out.push_back(' ');
        space = false;
        out.push_back(ascii_upper(c));
    }
    auto peek = out.find(".PEEK");
    if (peek != std::string::npos && (peek + 5 == out.size() || out[peek + 5] == '['))
        out.erase(peek, 5);
    return out;
}

std::vector<std::string> split_fetch_items(std::string_view parenthesized)
{
    std::vector<std::string> out;
    std::string_view body = parenthesized;
    while (!body.empty() && body.front() == ' ')
        body.remove_prefix(1);
    while (!body.empty() && body.back() == ' ')
        body.remove_suffix(1);
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')')
        body = body.substr(1, body.size() - 2);
    std::string current;
    int depth = 0;
    for (char c : body) {
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        if (c == ' ' && depth == 0) {
            if (!current.empty())
                out.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::string imap_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\r' || byte == '\n' || byte == '\0')
            throw ImapError("IMAP argument contains CR, LF or NUL");
        if (byte >= 0x80)
            throw ImapError("IMAP argument is not 7-bit ASCII");
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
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

struct ImapClient::RawResponse {
    std::vector<std::string> text;
    std::vector<ImapValue> literals;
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

void ImapClient::close() noexcept
{
    if (!m_transport)
        return;
    if (m_transport->ssl && !m_broken) {
        // One best-effort close_notify; the bytes go out only if the socket takes them now.
        SSL_shutdown(m_transport->ssl);
        char buf[512];
        int n;
        while ((n = BIO_read(m_transport->wbio, buf, sizeof buf)) > 0)
            (void)::send(m_transport->fd, buf, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    m_transport.reset();
    m_buffer.clear();
    m_buffer_pos = 0;
}

void ImapClient::fail(std::string text)
{
    m_broken = true;
    throw ImapError(std::move(text));
}

void ImapClient::ensure_usable() const
{
    if (!m_transport)
        throw ImapError("IMAP connection is not open");
    if (m_broken)
        throw ImapError("IMAP connection is broken");
}

std::string ImapClient::next_tag()
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "TW%04u", ++m_tag_counter);
    return buf;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the events on fd for at most min(limit, deadline - now); false on time-out.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit, std::optional<Clock::time_point> deadline)
{
    auto until = Clock::now() + limit;
    if (deadline && *deadline < until)
        until = *deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left < 0)
            left = 0;
        pollfd p { fd, events, 0 };
        int r = ::poll(&p, 1, int(std::min<long long>(left, INT_MAX)));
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
    auto deadline = Clock::now() + m_options.connect_timeout;

    std::string dial = m_options.connect_address.empty() ? m_host : m_options.connect_address;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string port_text = std::to_string(m_port);
    int gai = ::getaddrinfo(dial.c_str(), port_text.c_str(), &hints, &found);
    if (gai != 0 || !found)
        throw ImapError(std::string("could not resolve the IMAP server: ") + ::gai_strerror(gai));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses { found, &::freeaddrinfo };

    std::string last_error = "no address";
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
    BIO_set_mem_eof_return(transport->rbio, -1);
    SSL_set_bio(transport->ssl, transport->rbio, transport->wbio);
    SSL_set_mode(transport->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (is_ip_literal(m_host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(transport->ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, m_host.c_str()) != 1)
            throw ImapError("TLS set-up failed: bad IP address");
    } else {
        if (m_host.empty() || SSL_set_tlsext_host_name(transport->ssl, m_host.c_str()) != 1
            || SSL_set1_host(transport->ssl, m_host.c_str()) != 1)
            throw ImapError("TLS set-up failed: bad host name");
        SSL_set_hostflags(transport->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    SSL_set_connect_state(transport->ssl);

    m_transport = std::move(transport);
    m_buffer.clear();
    m_buffer_pos = 0;
    try {
        // Handshake: drive the state machine, moving bytes between BIOs and socket.
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(m_transport->ssl);
            int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(m_transport->ssl, r);
            send_all({}, deadline);
            if (r == 1)
                break;
            if (err == SSL_ERROR_WANT_READ) {
                if (fill(deadline) == 0)
                    fail("TLS handshake failed: connection closed by the server");
                continue;
            }
            long verify = SSL_get_verify_result(m_transport->ssl);
            if (verify != X509_V_OK)
                fail(std::string("TLS handshake failed: ") + X509_verify_cert_error_string(verify));
            fail("TLS handshake failed: " + openssl_error_text());
        }
        if (SSL_get_verify_result(m_transport->ssl) != X509_V_OK || !SSL_get0_peer_certificate(m_transport->ssl))
            fail("TLS handshake failed: the server's certificate was not verified");

        std::string greeting = read_line(deadline);
        if (starts_with_word(greeting, "* BYE"))
            fail("IMAP server refused the connection");
        if (!starts_with_word(greeting, "* OK") && !starts_with_word(greeting, "* PREAUTH"))
            fail("unexpected IMAP greeting");
    } catch (...) {
        m_transport.reset();
        throw;
    }
}

// Reads socket bytes through TLS into the line buffer; returns the number of plain
// bytes added (0 = the server closed the connection).
size_t ImapClient::fill(std::optional<Clock::time_point> deadline)
{
    Transport& t = *m_transport;
    if (m_buffer_pos > 0 && m_buffer_pos * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_buffer_pos);
        m_buffer_pos = 0;
    }
    char plain[16384];
    for (;;) {
        if (SSL_is_init_finished(t.ssl)) {
            ERR_clear_error();
            int n = SSL_read(t.ssl, plain, sizeof plain);
            if (n > 0) {
                m_buffer.append(plain, size_t(n));
                return size_t(n);
            }
            int err = SSL_get_error(t.ssl, n);
            send_all({}, deadline);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                fail("TLS read failed: " + openssl_error_text());
        }
        // Needs bytes from the network.
        if (t.eof)
            return 0;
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
    while (offset < bytes.size()) {
        ERR_clear_error();
        size_t chunk = std::min<size_t>(bytes.size() - offset, 1 << 20);
        int n = SSL_write(t.ssl, bytes.data() + offset, int(chunk));
        if (n > 0) {
            offset += size_t(n);
        } else {
            int err = SSL_get_error(t.ssl, n);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                fail("TLS write failed: " + openssl_error_text());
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

std::string ImapClient::read_line(std::optional<Clock::time_point> deadline)
{
    size_t scanned = m_buffer_pos;
    for (;;) {
        size_t lf = m_buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            size_t end = lf;
            if (end > m_buffer_pos && m_buffer[end - 1] == '\r')
                --end;
            std::string line = m_buffer.substr(m_buffer_pos, end - m_buffer_pos);
            m_buffer_pos = lf + 1;
            return line;
        }
        scanned = m_buffer.size();
        if (m_buffer.size() - m_buffer_pos > m_options.max_line_bytes)
            fail("IMAP response line too long");
        size_t before = m_buffer_pos;
        if (fill(deadline) == 0)
            fail("IMAP connection closed by the server");
        // fill() may have compacted the buffer.
        scanned -= std::min(scanned, before - m_buffer_pos);
    }
}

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
        size_t take = std::min(count, m_buffer.size() - m_buffer_pos);
        if (keep)
            out.append(m_buffer, m_buffer_pos, take);
        m_buffer_pos += take;
        count -= take;
    }
}

ImapClient::RawResponse ImapClient::read_response(size_t& budget, std::optional<Clock::time_point> deadline)
{
    RawResponse response;
    size_t text_bytes = 0;
    for (;;) {
        std::string line = read_line(deadline);
        text_bytes += line.size();
        if (text_bytes > m_options.max_line_bytes)
            fail("IMAP response too long");
        // A literal announcement "{n}" (or the non-synchronising "{n+}") ends the line.
        size_t open = line.size() >= 3 && line.back() == '}' ? line.rfind('{') : std::string::npos;
        if (open == std::string::npos) {
            response.text.push_back(std::move(line));
            return response;
        }
        std::string_view digits { line.data() + open + 1, line.size() - open - 2 };
        if (!digits.empty() && digits.back() == '+')
            digits.remove_suffix(1);
        bool numeric = !digits.empty() && digits.size() <= 15
            && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!numeric) {
            response.text.push_back(std::move(line));
            return response;
        }
        size_t size = std::stoull(std::string(digits));
        // IMAP numbers are unsigned 32-bit; anything larger would be read and
        // discarded for as long as the server cares to send.
        if (size > UINT32_MAX)
            fail("IMAP literal size out of range");
        line.resize(open);
        response.text.push_back(std::move(line));
        ImapValue literal;
        literal.kind = ImapValue::Kind::String;
        literal.literal_size = size;
        bool keep = size <= m_options.max_literal_bytes && size <= budget;
        if (keep)
            budget -= size;
        literal.oversized = !keep;
        read_exact(literal.text, size, keep, deadline);
        response.literals.push_back(std::move(literal));
        if (response.literals.size() > 100000)
            fail("IMAP response has too many literals");
    }
}

ImapResponse ImapClient::command(std::vector<std::pair<std::string, bool>> const& parts, size_t response_budget,
    std::optional<Clock::time_point> deadline)
{
    ensure_usable();
    // Whatever stops an exchange half-way (even an allocation failure) leaves unread
    // bytes behind: reading on would take them for the next answer.
    struct BreakUnlessFinished {
        bool& broken;
        bool finished { false };
        ~BreakUnlessFinished()
        {
            if (!finished)
                broken = true;
        }
    } guard { m_broken };
    std::string tag = next_tag();
    std::string tag_prefix = tag + " ";
    size_t budget = response_budget ? response_budget : SIZE_MAX;
    // Parsed data kept for the caller (FETCH values, SEARCH lines) shares the line cap:
    // otherwise a server could pile up answers, or values far larger than their text.
    size_t allowance = m_options.max_line_bytes;
    ImapResponse response;
    std::unordered_map<uint32_t, size_t> by_sequence;

    // Returns true when the response was the tagged completion.
    auto handle = [&](RawResponse& raw, bool awaiting_continuation) -> int {
        std::string const& first = raw.text.front();
        if (first.rfind(tag_prefix, 0) == 0) {
            std::string_view rest { first };
            rest.remove_prefix(tag_prefix.size());
            auto space = rest.find(' ');
            std::string status = upper(rest.substr(0, space));
            if (status != "OK" && status != "NO" && status != "BAD")
                fail("malformed IMAP completion");
            response.status = status;
            if (space != std::string_view::npos) {
                rest.remove_prefix(space + 1);
                if (!rest.empty() && rest.front() == '[') {
                    size_t end = rest.find_first_of(" ]");
                    std::string code { rest.substr(1, end == std::string_view::npos ? 0 : end - 1) };
                    bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
                    });
                    if (plain)
                        response.code = upper(code);
                }
            }
            return 2;
        }
        if (first.rfind("+", 0) == 0)
            return awaiting_continuation ? 1 : 0;
        if (first.rfind("* ", 0) != 0)
            fail("unexpected IMAP response line");

        Cursor cursor { raw.text, raw.literals };
        cursor.allowance = &allowance;
        cursor.pos = 2;
        std::string_view rest { first };
        rest.remove_prefix(2);
        if (starts_with_word(rest, "BYE")) {
            response.bye = true;
            return 0;
        }
        if (starts_with_word(rest, "SEARCH")) {
            std::string remainder = first.size() > 9 ? first.substr(9) : std::string();
            // A literal has no place in a SEARCH answer; keep a token that shows it.
            for (size_t i = 1; i < raw.text.size(); ++i)
                remainder += " {literal}" + raw.text[i];
            if (remainder.size() > allowance)
                fail("IMAP response too large");
            allowance -= remainder.size();
            response.search_lines.push_back(std::move(remainder));
            return 0;
        }
        auto number_word = cursor.atom();
        if (!number_word)
            return 0;
        auto number = parse_number(*number_word);
        if (!number)
            return 0;
        cursor.skip_spaces();
        auto kind = cursor.atom();
        if (!kind || upper(*kind) != "FETCH")
            return 0;
        FetchRecord parsed;
        parsed.sequence = *number;
        // A FETCH answer that does not parse is left out; the caller sees its
        // message as not answered and refetches it.
        bool parsed_ok = parse_fetch_attributes(cursor, parsed);
        if (cursor.exhausted)
            fail("IMAP response too large");
        if (!parsed_ok)
            return 0;
        auto it = by_sequence.find(*number);
        if (it == by_sequence.end()) {
            by_sequence.emplace(*number, response.fetches.size());
            response.fetches.push_back(std::move(parsed));
        } else {
            FetchRecord& merged = response.fetches[it->second];
            for (auto& [name, value] : parsed.attributes) {
                if (auto* existing = merged.find(name))
                    *existing = std::move(value);
                else
                    merged.attributes.emplace_back(std::move(name), std::move(value));
            }
        }
        return 0;
    };

    std::string pending = tag_prefix;
    for (auto const& [text, literal] : parts) {
        if (!literal) {
            pending += text;
            continue;
        }
        pending += "{" + std::to_string(text.size()) + "}\r\n";
        send_all(pending, deadline);
        pending.clear();
        for (;;) {
            size_t ignore_budget = SIZE_MAX;
            RawResponse raw = read_response(ignore_budget, deadline);
            int outcome = handle(raw, true);
            if (outcome == 2) {
                guard.finished = true;
                return response; // refused before the literal was sent
            }
            if (outcome == 1)
                break;
        }
        pending += text;
    }
    pending += "\r\n";
    send_all(pending, deadline);
    for (;;) {
        RawResponse raw = read_response(budget, deadline);
        if (handle(raw, false) == 2)
            break;
    }
    guard.finished = true;
    if (response.bye)
        m_broken = true; // the server is closing this connection
    return response;
}

ImapResponse ImapClient::login(std::string_view user, std::string_view password)
{
    auto argument = [](std::string_view value) -> std::pair<std::string, bool> {
        for (char c : value) {
            if (c == '\r' || c == '\n' || c == '\0')
                throw ImapError("LOGIN arguments may not contain CR, LF or NUL");
        }
        bool eight_bit = std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (eight_bit)
            return { std::string(value), true };
        return { imap_quote(value), false };
    };
    auto user_part = argument(user);
    auto password_part = argument(password);
    return command({ { "LOGIN ", false }, user_part, { " ", false }, password_part });
}

ImapResponse ImapClient::examine(std::string_view mailbox)
{
    return command({ { "EXAMINE " + imap_quote(mailbox), false } });
}

ImapResponse ImapClient::uid_search(std::string_view criteria)
{
    for (char c : criteria) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("SEARCH criteria contain CR, LF or NUL");
    }
    return command({ { "UID SEARCH " + std::string(criteria), false } });
}

ImapResponse ImapClient::uid_fetch(std::string_view uid_set, std::string_view items, size_t response_budget)
{
    bool set_ok = !uid_set.empty() && std::all_of(uid_set.begin(), uid_set.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*';
    });
    if (!set_ok)
        throw ImapError("invalid UID set");
    for (char c : items) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("FETCH items contain CR, LF or NUL");
    }
    return command({ { "UID FETCH " + std::string(uid_set) + " " + std::string(items), false } }, response_budget);
}

ImapResponse ImapClient::raw_command(std::string_view line)
{
    for (char c : line) {
        if (c == '\r' || c == '\n' || c == '\0')
            throw ImapError("IMAP command contains CR, LF or NUL");
    }
    return command({ { std::string(line), false } });
}

void ImapClient::logout()
{
    if (!m_transport)
        return;
    if (m_broken) {
        close();
        throw ImapError("IMAP connection is broken");
    }
    auto deadline = Clock::now() + m_options.logout_timeout;
    try {
        command({ { "LOGOUT", false } }, 0, deadline);
    } catch (ImapError const&) {
        close();
        throw;
    }
    m_broken = false; // the BYE of a LOGOUT is the expected goodbye
    close();
}

}
