#pragma once

#include "core/failure.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct addrinfo;

namespace tallywick::mail {

// An I/O, TLS or framing failure of the connection, or an argument the client refuses
// to send. Texts name the command word at most: never command lines, credentials or
// what the server echoed.
class ImapError : public core::Failure {
public:
    explicit ImapError(std::string text)
        : Failure("ImapError", "", "", std::move(text))
    {
    }
};

struct ImapClientOptions {
    // PEM trust anchors replacing the system store; empty = the system store
    // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured).
    std::string ca_file;
    // Tests only: the TCP address dialled instead of the host, while the certificate
    // is still verified against (and SNI still names) the host.
    std::string connect_address;
    // Bounds the host name lookup and the TCP connect together.
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(20) };
    // Tests only: the lookup used instead of getaddrinfo (same contract), to stand in
    // for a resolver that never answers.
    std::function<int(char const* host, char const* service, addrinfo const* hints, addrinfo** found)> resolve;
    // Upper bound of every single wait for the server's bytes.
    std::chrono::milliseconds read_timeout { std::chrono::seconds(60) };
    // Upper bound of the whole LOGOUT exchange.
    std::chrono::milliseconds logout_timeout { std::chrono::seconds(5) };
    // Literals above this are read and discarded (their value is marked oversized).
    size_t max_literal_bytes { size_t(128) << 20 };
    // Response text outside literals above this is a framing error, and so is parsed
    // data (values, SEARCH lines) above this kept for one command. Generous: the
    // SEARCH answer of a mailbox with millions of messages is one line.
    size_t max_line_bytes { size_t(32) << 20 };
};

// One value of a response: an atom (numbers included), a string (quoted or literal),
// NIL or a parenthesised list.
struct ImapValue {
    enum class Kind { Atom, String, Nil, List };
    Kind kind { Kind::Nil };
    std::string text;
    std::vector<ImapValue> items;
    // A literal the client did not keep (over the literal cap or the response budget).
    bool oversized { false };
    size_t literal_size { 0 };

    bool is_string() const { return kind == Kind::String; }
    bool is_atom() const { return kind == Kind::Atom; }
};

// One message's FETCH data. Responses for the same sequence number within one command
// are merged, so data split over several responses (or unsolicited FLAGS updates
// interleaved with the answer) ends up in one record.
struct FetchRecord {
    uint32_t sequence { 0 };
    // Canonical item names (see canonical_fetch_item) in arrival order.
    std::vector<std::pair<std::string, ImapValue>> attributes;

    ImapValue const* find(std::string_view canonical_name) const;
    ImapValue* find(std::string_view canonical_name);
};

// The outcome of one tagged command.
struct ImapResponse {
    std::string status; // "OK", "NO" or "BAD"
    // The bracketed response code's first word when it is a plain atom (e.g.
    // "AUTHENTICATIONFAILED", "READ-ONLY"); the free text is never kept.
    std::string code;
    // Remainder of every "* SEARCH" line, in order.
    std::vector<std::string> search_lines;
    std::vector<FetchRecord> fetches;
    bool bye { false };

    bool ok() const { return status == "OK"; }
};

// "BODY.PEEK[header.fields (date)]<0>" -> "BODY[HEADER.FIELDS (DATE)]<0>": the name
// under which the server answers an item that was asked for.
std::string canonical_fetch_item(std::string_view item);

// The item names of a parenthesised FETCH list, e.g. "(UID BODY.PEEK[HEADER.FIELDS
// (DATE)])" -> {"UID", "BODY.PEEK[HEADER.FIELDS (DATE)]"}; macros stay as words.
std::vector<std::string> split_fetch_items(std::string_view parenthesized);

// A quoted string with '"' and '\' escaped; throws ImapError for CR, LF, NUL or
// bytes outside 7-bit ASCII (those need a literal).
std::string imap_quote(std::string_view text);

// A small IMAP4rev1 client over implicit TLS. The peer's certificate chain and host
// name are verified and SNI is sent; there is no way to turn that off. After any I/O
// or framing error the connection counts as broken and every later command fails at
// once with ImapError. Not thread-safe: one owner thread.
class ImapClient {
public:
    ImapClient(std::string host, uint16_t port, ImapClientOptions options = {});
    ~ImapClient();
    ImapClient(ImapClient const&) = delete;
    ImapClient& operator=(ImapClient const&) = delete;

    // Connects, completes the TLS handshake and reads the greeting; throws ImapError.
    void open();

    // Throw ImapError on I/O or framing errors; a NO or BAD answer is a status.
    ImapResponse login(std::string_view user, std::string_view password);
    ImapResponse examine(std::string_view mailbox);
    ImapResponse uid_search(std::string_view criteria);
    // `items` is a parenthesised item list. Literals beyond `response_budget` bytes in
    // total (0 = no budget beyond the literal cap) are discarded and marked oversized.
    ImapResponse uid_fetch(std::string_view uid_set, std::string_view items, size_t response_budget = 0);

    // Pipelining: a UID FETCH sent now and read later, so that the server works on it
    // while an earlier answer is read. Answers are read in the order their commands
    // were sent; any other command first reads and drops what is still in flight.
    struct PendingFetch {
        std::string tag;
    };
    PendingFetch send_uid_fetch(std::string_view uid_set, std::string_view items, size_t response_budget = 0);
    // The answer of a fetch sent ahead: read now, or kept from when another command
    // had to read past it. Throws ImapError as uid_fetch does.
    ImapResponse receive(PendingFetch const& pending);
    // The caller no longer wants the answer: it is read and dropped when its turn comes.
    void abandon(PendingFetch const& pending) noexcept;
    size_t in_flight() const { return m_in_flight.size(); }
    // A command line of the caller's own (the tag is added), read up to its tagged
    // completion; refuses CR, LF and NUL.
    ImapResponse raw_command(std::string_view command);

    // LOGOUT bounded by the logout time-out, then the connection is closed whatever
    // happened; throws ImapError when the exchange failed (the socket is closed anyway).
    void logout();
    // Closes the socket without a goodbye.
    void close() noexcept;

    bool is_open() const;
    bool is_broken() const { return m_broken; }
    std::string const& host() const { return m_host; }
    uint16_t port() const { return m_port; }
    ImapClientOptions const& options() const { return m_options; }

private:
    struct Transport;
    struct RawResponse;
    // One command's answer as it is read: the tag it waits for, what the caller may
    // still hold, and the parsed data so far.
    struct Exchange {
        std::string tag_prefix;
        size_t budget { SIZE_MAX };
        // Parsed data kept for the caller (FETCH values, SEARCH lines) shares the line
        // cap: otherwise a server could pile up answers, or values far larger than
        // their text.
        size_t allowance { 0 };
        ImapResponse response;
        std::unordered_map<uint32_t, size_t> by_sequence;
        bool abandoned { false }; // sent ahead, then no longer wanted
    };
    struct BreakUnlessFinished;
    using Clock = std::chrono::steady_clock;

    Exchange start_exchange(size_t response_budget);
    int handle(Exchange& exchange, RawResponse& raw, bool awaiting_continuation);
    ImapResponse read_completion(Exchange& exchange, std::optional<Clock::time_point> deadline);
    void drain_in_flight();
    void read_front_in_flight();
    static std::string uid_fetch_line(std::string_view uid_set, std::string_view items);

    ImapResponse command(std::vector<std::pair<std::string, bool>> const& parts, size_t response_budget = 0,
        std::optional<Clock::time_point> deadline = {});
    std::string next_tag();
    void ensure_usable() const;
    [[noreturn]] void fail(std::string text);
    void send_all(std::string_view bytes, std::optional<Clock::time_point> deadline);
    RawResponse read_response(size_t& budget, std::optional<Clock::time_point> deadline);
    std::string read_line(std::optional<Clock::time_point> deadline);
    void read_exact(std::string& out, size_t count, bool keep, std::optional<Clock::time_point> deadline);
    size_t fill(std::optional<Clock::time_point> deadline);

    std::string m_host;
    uint16_t m_port { 0 };
    ImapClientOptions m_options;
    std::unique_ptr<Transport> m_transport;
    std::string m_buffer;
    size_t m_buffer_pos { 0 };
    unsigned m_tag_counter { 0 };
    std::deque<Exchange> m_in_flight;
    // Answers of fetches sent ahead that another command had to read past.
    std::map<std::string, ImapResponse> m_answered;
    bool m_broken { false };
};

}
