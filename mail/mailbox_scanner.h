#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "mail/imap_client.h"
#include "mail/mail_dates.h"

#include <date/date.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallywick::mail {

// One message of the mailbox as the date scan saw it. Both dates are held in
// Asia/Shanghai; none when the server gave none or it did not parse.
struct MessageRef {
    std::string uid;
    std::optional<MailTime> message_date;
    std::optional<MailTime> internal_date;
    std::optional<std::uint64_t> size; // RFC822.SIZE from the header pass

    // The Date header's date when present, else the internal date.
    std::optional<MailTime> effective_date() const { return message_date ? message_date : internal_date; }
};

// One batch of downloaded messages, every list in request order.
struct MessageBatch {
    std::vector<std::string> requested_uids;
    std::vector<std::pair<std::string, std::string>> messages; // (UID, raw message bytes)
    std::vector<std::string> unresolved_uids;
};

// SELECT or UID SEARCH failed or was malformed.
class MailboxScanError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "MAILBOX_SCAN_FAILED";
    static constexpr std::string_view USER_MESSAGE = "邮箱扫描响应异常，本次任务已失败；请重试并查看诊断报告。";
    explicit MailboxScanError(std::string text);
};

// Harvesting ended with messages that could not be read. Carries UID hashes only.
class UnresolvedMailboxInputError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "UNRESOLVED_MAILBOX_INPUT";
    static constexpr std::string_view USER_MESSAGE
        = "部分邮件在重试后仍无法读取，本次任务已失败；已读取产物保留供诊断。";
    explicit UnresolvedMailboxInputError(std::vector<std::string> const& unresolved_uids);

    size_t unresolved_count() const { return m_uid_hashes.size(); }
    std::vector<std::string> const& uid_hashes() const { return m_uid_hashes; }
    // {event: "unresolved_mailbox_input", reason_code, unresolved_count, uid_hashes}
    core::Json diagnostic_payload() const;

private:
    UnresolvedMailboxInputError(std::vector<std::string> hashes, int);
    std::vector<std::string> m_uid_hashes;
};

struct MailboxScannerSettings {
    size_t header_batch_size { 200 };
    size_t message_batch_size { 25 };
    size_t max_attempts { 2 };
    // A message larger than this is reported unresolved instead of being downloaded.
    size_t max_message_bytes { size_t(96) << 20 };
    // Raw message bytes held by one batch at most; a batch of 25 is cut shorter. The
    // header answers of one header group are held to it too.
    size_t max_batch_bytes { size_t(96) << 20 };
};

// The sizes come with the dates, so that the download plans its batches without a
// command of its own.
inline constexpr std::string_view HEADER_QUERY = "(UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (DATE)])";
inline constexpr std::string_view MESSAGE_QUERY = "(UID RFC822)";

// Digits-only UIDs, duplicates removed (first kept), order kept.
std::vector<std::string> normalize_uids(std::vector<std::string> const& uids);
// The digits after the word UID (any case) in FETCH metadata.
std::optional<std::string> extract_uid(std::string_view metadata);
// The quoted INTERNALDATE of FETCH metadata, in Shanghai; none when absent or bad.
std::optional<MailTime> extract_internal_date(std::string_view metadata);
bool is_ok_status(std::string_view status);
// First 12 hexadecimal digits of the SHA-256 of the text.
std::string uid_hash(std::string_view uid_or_set);
// "(RFC822)" -> "(UID RFC822)"; a query that already names UID stays as it is. Throws
// core::InvalidArgument "FETCH query must be parenthesized".
std::string normalize_fetch_query(std::string_view query);

// The date scan and the batched download over one open, logged-in connection.
// Read-only throughout: mailboxes are EXAMINEd and bodies fetched with BODY.PEEK or
// RFC822 under EXAMINE, so no message is marked read. Built anew for every use.
class MailboxScanner {
public:
    using DiagnosticCallback = std::function<void(core::Json const&)>;

    // Throws core::InvalidArgument "batch sizes and max_attempts must be positive".
    explicit MailboxScanner(ImapClient& connection, MailboxScannerSettings settings = {},
        DiagnosticCallback diagnostics = {});

    // The mailbox's messages whose Shanghai day is in [since, before); messages
    // without a readable date are kept. Throws core::InvalidArgument "before must be
    // after since" before any command, MailboxScanError on SELECT/SEARCH failures.
    std::vector<MessageRef> scan(date::year_month_day since, std::optional<date::year_month_day> before,
        std::string_view mailbox = "INBOX");

    // EXAMINE; throws MailboxScanError "IMAP SELECT failed".
    void select_mailbox(std::string_view mailbox = "INBOX");

    // Batches fetched as the consumer asks. While one batch's answer is read, the
    // fetch of the next is already sent (when its sizes are known), so the server
    // never waits for a round trip; at most two batches' bytes are held at once, and
    // none once a batch is handed out. The scanner must outlive the stream.
    class BatchStream {
    public:
        BatchStream(BatchStream&& other) noexcept;
        BatchStream(BatchStream const&) = delete;
        BatchStream& operator=(BatchStream const&) = delete;
        BatchStream& operator=(BatchStream&&) = delete;
        ~BatchStream();

        std::optional<MessageBatch> next();

    private:
        friend class MailboxScanner;
        struct Chunk {
            std::vector<std::string> requested;
            std::vector<std::string> oversized; // of them, over the message cap
            std::optional<ImapClient::PendingFetch> sent;
        };
        BatchStream(MailboxScanner& scanner, std::vector<std::string> uids, std::string query);
        // The next chunk; planning it may need a size fetch only when allowed.
        std::optional<Chunk> take_chunk(std::string const& payload_item, bool allow_commands);

        MailboxScanner* m_scanner;
        std::vector<std::string> m_uids;
        std::string m_query;
        size_t m_position { 0 };
        std::deque<Chunk> m_pending;
        std::optional<Chunk> m_ahead; // its fetch may already be in flight
    };

    BatchStream iter_message_batches(std::vector<std::string> const& uids, std::optional<std::string> query = {});

    // At most one message batch of UIDs; those that could not be fetched are absent.
    // Throws core::InvalidArgument "fetch_messages accepts at most one configured message batch".
    std::map<std::string, std::string> fetch_messages(std::vector<std::string> const& uids,
        std::optional<std::string> query = {});

    MailboxScannerSettings const& settings() const { return m_settings; }

    // Sizes an earlier header pass read (on another scanner of the same connection),
    // so the download plans without asking again.
    void remember_sizes(std::map<std::string, std::uint64_t> const& sizes);

private:
    struct Pair {
        std::string metadata;
        std::optional<std::string> payload; // none: the item asked for was not in the answer
    };

    // `first`, when given, is the first attempt's fetch, already sent.
    std::vector<Pair> retrying_fetch(std::vector<std::string> const& uids, std::string const& query,
        std::string const& payload_item, std::string_view purpose, size_t response_budget,
        ImapClient::PendingFetch const* first = nullptr);
    void header_fetch(std::vector<std::string> const& uids, std::map<std::string, MessageRef>& out);
    void message_fetch(std::vector<std::string> const& uids, std::string const& query, std::string const& payload_item,
        std::map<std::string, std::string>& out, std::vector<std::string>& unresolved,
        ImapClient::PendingFetch const* first = nullptr);
    // Splits a group into chunks under the byte bounds: (requested UIDs, those of
    // them over the message cap, which are not downloaded).
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> plan_chunks(
        std::vector<std::string> const& group, std::string const& payload_item);
    MessageBatch fetch_chunk(std::vector<std::string> const& requested, std::vector<std::string> const& oversized,
        std::string const& query, std::string const& payload_item, ImapClient::PendingFetch const* first = nullptr);
    bool sizes_known(std::vector<std::string> const& group, std::string const& payload_item) const;
    // Sends the chunk's download ahead of reading it; none when nothing is to be
    // fetched or the send failed (the chunk is then fetched the ordinary way).
    std::optional<ImapClient::PendingFetch> send_ahead(std::vector<std::string> const& requested,
        std::vector<std::string> const& oversized, std::string const& query);
    void emit(core::Json event) const;

    ImapClient& m_connection;
    MailboxScannerSettings m_settings;
    DiagnosticCallback m_diagnostics;
    std::map<std::string, std::uint64_t> m_sizes; // by UID
};

}
