// mail/: everything from the mailbox to staged files: channels, the IMAP client and
// scanner, MIME and HTML bodies, candidate decisions, harvesting (attachments, zip
// members, links, body receipts) and staging.
#pragma once

#include "core/json.h"
#include "mail/diagnostic_streams.h"
#include "mail/email_channels.h"
#include "mail/imap_client.h"
#include "mail/mail_source.h"
#include "mail/mailbox_scanner.h"
#include "mail/source_record.h"

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallywick::mail {

struct HarvestOptions;

// What the run's stage actions (and the connection test) give the fetcher.
struct EmailFetcherConfig {
    std::string email_address;
    // A secret: sent only in LOGIN, never logged or reported.
    std::string auth_code;
    // The `imap_host` / `imap_port` settings. An empty host means the address's
    // channel; a set host replaces it (the ID command still follows the channel).
    std::string imap_host;
    int imap_port { 993 };
    // Made absolute and created on construction; empty = "staging" under the working
    // directory. Harvested files go below it.
    std::filesystem::path staging_dir;
    // Where the diagnostic streams go; empty = no diagnostics at all.
    std::filesystem::path monitoring_dir;
    // Receives progress texts unmasked: the caller masks secrets before showing them.
    std::function<void(std::string const&)> progress;
    // Time-outs and caps of the connection; `ca_file` and `connect_address` are for
    // tests only (a private trust anchor, and dialling 127.0.0.1 while verifying the
    // configured host name).
    ImapClientOptions connection_options;
};

// Why the last connect() answered false.
enum class ConnectFailure {
    None,
    NoImapServer,  // address outside the registry and no imap_host set
    Unreachable,   // resolve, TCP, TLS (certificate or host name) or greeting failed
    LoginRejected, // the server answered LOGIN with NO or BAD
    Refused,       // credentials that cannot be sent (CR, LF or NUL in them)
};

// One authenticated IMAP session of a run (or of a connection test): connect, the
// date scan, the connection for harvesting, logout, and the diagnostic streams.
// Owned and used by one thread.
class EmailFetcher final : public MailSource {
public:
    static constexpr std::string_view SCAN_DIAGNOSTICS_FILE = mail::SCAN_DIAGNOSTICS_FILE;
    static constexpr std::string_view EXTRACT_DIAGNOSTICS_FILE = mail::EXTRACT_DIAGNOSTICS_FILE;
    static constexpr std::string_view ATTACHMENT_INVENTORY_FILE = mail::ATTACHMENT_INVENTORY_FILE;

    // No network traffic; creates the staging directory (throws when it cannot).
    explicit EmailFetcher(EmailFetcherConfig config);
    ~EmailFetcher() override;
    EmailFetcher(EmailFetcher const&) = delete;
    EmailFetcher& operator=(EmailFetcher const&) = delete;

    // Opens TLS, logs in, sends the ID command where the channel needs it. Never
    // throws: false on any failure (see last_connect_failure()).
    bool connect();
    // LOGOUT (bounded) when a connection was opened; never throws.
    void disconnect() noexcept override;

    // UIDs of the mailbox's messages whose Shanghai day lies in [since, before), in
    // mailbox order; undated messages are kept. Empty without a connection. Throws
    // core::InvalidArgument for a bad bound ("since_date must be a date or
    // YYYY-MM-DD string"), MailboxScanError for SELECT/SEARCH failures.
    std::vector<std::string> fetch_emails_by_date(DateBound const& since, std::optional<DateBound> const& before = {},
        std::string_view mailbox = "INBOX") override;

    // Harvesting: the source records of the given messages, in UID order. Hands a
    // MessageHarvester the session's messages, the diagnostic streams, the staging
    // folder and the options; nothing of the harvest comes back here but its records. Empty without a connection. Throws MailboxScanError when the mailbox
    // cannot be selected and UnresolvedMailboxInputError at the end when a message
    // could not be read or processed (its staged files stay on disk).
    std::vector<SourceRecord> extract_attachments(std::vector<std::string> const& uids, std::string_view mailbox = "INBOX");
    std::vector<SourceRecord> extract_attachments(std::vector<std::string> const& uids, HarvestOptions const& options,
        std::string_view mailbox = "INBOX") override;

    // A fresh scanner over this session whose events go to the scan diagnostics
    // stream. Throws ImapError without a connection.
    MailboxScanner make_scanner(MailboxScannerSettings settings = {});

    // The session's connection, or null before connect() created one.
    ImapClient* connection() { return m_connection.get(); }
    bool is_connected() const;

    // Passes a text to the progress callback; a failing callback is ignored.
    void report_progress(std::string_view message) noexcept;
    // Appends {"ts": local time, ...event} to a diagnostic stream of the monitoring
    // directory; best-effort (a failure is logged as a warning).
    void append_event(std::string_view file_name, core::Json const& event) noexcept;
    DiagnosticStreams const& diagnostics() const { return m_diagnostics; }

    std::string const& email_address() const { return m_config.email_address; }
    // Empty host when the address cannot be served (ConnectFailure::NoImapServer).
    std::string const& imap_host() const { return m_endpoint.host; }
    int imap_port() const { return m_endpoint.port; }
    bool requires_id_cmd() const { return m_endpoint.requires_id_cmd; }
    std::filesystem::path const& staging_dir() const { return m_config.staging_dir; }
    std::filesystem::path const& monitoring_dir() const { return m_diagnostics.monitoring_dir(); }
    ConnectFailure last_connect_failure() const { return m_last_failure; }

private:
    void send_id_command();

    EmailFetcherConfig m_config;
    DiagnosticStreams m_diagnostics;
    // What the last date scan read of each message's size, for the download's plan.
    std::map<std::string, std::uint64_t> m_scanned_sizes;
    ImapEndpoint m_endpoint;
    std::unique_ptr<ImapClient> m_connection;
    ConnectFailure m_last_failure { ConnectFailure::None };
};

// Parses a bound as fetch_emails_by_date does; `field` names it in the error text.
date::year_month_day date_bound_day(DateBound const& bound, std::string_view field);

}
