/*
 * Carries a mail run from choosing an IMAP endpoint to handing back source records. The
 * constructor settles the staging directory, the diagnostic streams and the endpoint, connect()
 * opens the session on that endpoint, and the date scan then yields the UIDs that
 * extract_attachments passes to a harvester. Scanning also leaves each message's known size in a
 * shared map, which the message source receives, so a scan belongs before the extraction that is
 * to profit from it. Connection failures are kept as a reason code beside a false result, while
 * bad bounds and scan errors leave as exceptions.
 */
#include "mail/email_fetcher.h"

#include "core/logging.h"
#include "core/time_format.h"
#include "mail/message_harvester.h"
#include "mail/message_source.h"

namespace tallywick::mail {

// Each accepted form returns from its own branch, and whatever yields no valid day falls out of
// the chain to the one throw at the end.
date::year_month_day date_bound_day(DateBound const& bound, std::string_view field)
{
    if (auto const* day = std::get_if<date::year_month_day>(&bound)) {
        // An impossible day such as 2023-02-30 is a well-formed object but not ok(), and since its
        // branch has then been taken it goes straight to the throw.
        if (day->ok())
            return *day;
    } else if (auto const* when = std::get_if<date::local_seconds>(&bound)) {
        // Drops the time of day: 2024-03-05 23:59:59 becomes 2024-03-05. Flooring also holds for
        // times before 1970, where truncation toward zero would give the following day.
        return date::year_month_day { date::floor<date::days>(*when) };
    } else if (auto const* text = std::get_if<std::string>(&bound)) {
        if (auto day = core::parse_iso_date(*text))
            return *day;
    }
    throw core::InvalidArgument(std::string(field) + " must be a date or YYYY-MM-DD string");
}

EmailFetcher::EmailFetcher(EmailFetcherConfig config)
    : m_config(std::move(config))
{
    if (m_config.staging_dir.empty())
        m_config.staging_dir = "staging";
    // Fixed once here, so a later change of the working directory does not move the staging
    // folder.
    m_config.staging_dir = std::filesystem::absolute(m_config.staging_dir);
    std::filesystem::create_directories(m_config.staging_dir);
    m_diagnostics = DiagnosticStreams(m_config.monitoring_dir);
    // Without an endpoint only the channel's ID flag is filled in; the host stays empty, and that
    // is what connect() tests before dialling.
    if (auto endpoint = resolve_imap_endpoint(m_config.email_address, m_config.imap_host, m_config.imap_port))
        m_endpoint = std::move(*endpoint);
    else
        m_endpoint.requires_id_cmd = resolve_channel(m_config.email_address).requires_id_cmd;
}

EmailFetcher::~EmailFetcher() = default;

bool EmailFetcher::is_connected() const
{
    // Stricter than the check in fetch_emails_by_date: a connection that is open but marked broken
    // does not count as connected.
    return m_connection && m_connection->is_open() && !m_connection->is_broken();
}

void EmailFetcher::report_progress(std::string_view message) noexcept
{
    if (!m_config.progress)
        return;
    // Copying the text into a string may throw as well, so it sits inside the try; an exception
    // leaving a noexcept function would end the process.
    try {
        m_config.progress(std::string(message));
    } catch (...) {
        // Best-effort: progress texts are informational, and the sink is the caller's code;
        // a failing sink never reaches the mail work.
    }
}

void EmailFetcher::append_event(std::string_view file_name, core::Json const& event) noexcept
{
    m_diagnostics.append(file_name, event);
}

bool EmailFetcher::connect()
{
    // Cleared first, so that a reason left by an earlier attempt cannot be taken for this one's
    // and the outer handler can tell whether a step has set its own.
    m_last_failure = ConnectFailure::None;
    if (m_endpoint.host.empty()) {
        // Another provider's authorisation code must not go to the default channel.
        m_last_failure = ConnectFailure::NoImapServer;
        core::log_error("Failed to connect or log in: no IMAP server for the address's domain");
        report_progress(IMAP_HOST_REQUIRED_MESSAGE);
        return false;
    }
    core::log_info("Connecting to IMAP server: " + m_endpoint.host + ":" + std::to_string(m_endpoint.port));
    try {
        // connect() may be called again on the same object; the old session is closed before its
        // client is replaced.
        if (m_connection)
            m_connection->close();
        m_connection = std::make_unique<ImapClient>(m_endpoint.host, uint16_t(m_endpoint.port), m_config.connection_options);
        try {
            m_connection->open();
        } catch (ImapError const&) {
            m_last_failure = ConnectFailure::Unreachable;
            throw;
        }
        ImapResponse response;
        try {
            response = m_connection->login(m_config.email_address, m_config.auth_code);
        } catch (ImapError const&) {
            // An exception from login has two meanings: a broken connection means the line was
            // lost, an intact one that the credentials could not be sent.
            m_last_failure = m_connection->is_broken() ? ConnectFailure::Unreachable : ConnectFailure::Refused;
            throw;
        }
        // A NO or BAD answer arrives as a normal response, not an exception, so it is turned into
        // one here to share the logging and the false result below.
        if (!response.ok()) {
            m_last_failure = ConnectFailure::LoginRejected;
            throw ImapError("LOGIN rejected by the server (" + response.status
                + (response.code.empty() ? std::string() : " " + response.code) + ")");
        }
        if (m_endpoint.requires_id_cmd)
            send_id_command();
        core::log_info("Successfully connected and logged in.");
        return true;
    } catch (std::exception const& error) {
        // Reached with None when something other than the steps above threw, for example a failed
        // allocation; callers then still find a reason next to the false result.
        if (m_last_failure == ConnectFailure::None)
            m_last_failure = ConnectFailure::Unreachable;
        core::log_error(std::string("Failed to connect or log in: ") + error.what());
        return false;
    }
}

void EmailFetcher::send_id_command()
{
    try {
        m_connection->raw_command("ID (\"name\" \"Tallywick\" \"version\" \"1.0\")");
    } catch (ImapError const& error) {
        core::log_warning(std::string("RFC 2971 ID command failed (non-fatal): ") + error.what());
    }
}

void EmailFetcher::disconnect() noexcept
{
    if (!m_connection || !m_connection->is_open())
        return;
    // A finalizer step: the goodbye is best-effort, so nothing it raises (not even a
    // failing log line) may leave here.
    try {
        try {
            m_connection->logout();
            core::log_info("Logged out from IMAP server.");
        } catch (ImapError const& error) {
            core::log_warning(std::string("Error during logout: ") + error.what());
        }
    } catch (...) {
    }
}

MailboxScanner EmailFetcher::make_scanner(MailboxScannerSettings settings)
{
    if (!m_connection)
        throw ImapError("IMAP connection is not open");
    // The callback captures this, so the fetcher must outlive the scanner.
    return MailboxScanner(*m_connection, settings,
        [this](core::Json const& event) { append_event(SCAN_DIAGNOSTICS_FILE, event); });
}

std::vector<std::string> EmailFetcher::fetch_emails_by_date(DateBound const& since, std::optional<DateBound> const& before,
    std::string_view mailbox)
{
    // Tested before the bounds are parsed, so without a connection even a malformed bound gives an
    // empty list and no exception.
    if (!m_connection || !m_connection->is_open()) {
        core::log_error("Not connected to IMAP server.");
        return {};
    }
    date::year_month_day first = date_bound_day(since, "since_date");
    std::optional<date::year_month_day> end;
    if (before)
        end = date_bound_day(*before, "before_date");
    report_progress("正在读取邮箱 UID 并进行本地日期过滤。");
    MailboxScanner scanner = make_scanner();
    std::vector<MessageRef> refs = scanner.scan(first, end, mailbox);
    std::vector<std::string> uids;
    uids.reserve(refs.size());
    // Replaced only after the scan has succeeded; a scan that throws leaves the previous sizes in
    // place.
    m_scanned_sizes.clear();
    for (auto& ref : refs) {
        // The map must copy the UID before the line below moves it out; in the reverse order the
        // size would be filed under a moved-from string.
        if (ref.size)
            m_scanned_sizes.emplace(ref.uid, *ref.size);
        uids.push_back(std::move(ref.uid));
    }
    core::log_info("Local UID date filter retained " + std::to_string(uids.size()) + " emails.");
    report_progress("本地日期过滤完成，最终保留 " + std::to_string(uids.size()) + " 封邮件。");
    return uids;
}

std::vector<SourceRecord> EmailFetcher::extract_attachments(std::vector<std::string> const& uids, std::string_view mailbox)
{
    return extract_attachments(uids, HarvestOptions {}, mailbox);
}

std::vector<SourceRecord> EmailFetcher::extract_attachments(std::vector<std::string> const& uids,
    HarvestOptions const& options, std::string_view mailbox)
{
    // The connection pointer is null before the first connect(), and the size map is empty if no
    // scan has run; both are passed on as they are.
    ImapMessageSource source(m_connection.get(), options.scanner, m_diagnostics, m_scanned_sizes);
    MessageHarvester harvester(source, m_diagnostics, m_config.staging_dir, options);
    return harvester.harvest(uids, mailbox);
}

}
