/*
 * Offers a local folder, .eml or mbox as mail: a scan builds an index and keeps messages by
 * Shanghai day, and a harvest turns the given ids back into bytes for MessageHarvester. Both steps
 * share m_index; fetch_emails_by_date replaces it, while extract_attachments reuses it and builds
 * one only when none exists. The index holds no message bytes, so LocalMessageSource reads each
 * message from disk at batch time and reports one it cannot read back as unresolved.
 */
#include "mail/local_mail_folder.h"

#include "core/logging.h"
#include "mail/email_fetcher.h"
#include "mail/message_harvester.h"
#include "mail/message_source.h"

#include <map>
#include <system_error>
#include <unordered_map>

namespace tallywick::mail {

namespace fs = std::filesystem;

namespace {

// The listed messages as a message source: batches under the scanner's bounds, each
// message read from disk when its batch is asked for.
class LocalMessageSource final : public MessageSource {
public:
    // Keeps references to the index and the diagnostics, so both must outlive the source, and the
    // index must not be replaced during a harvest.
    LocalMessageSource(LocalMailIndex const& index, MailboxScannerSettings settings, DiagnosticStreams const& diagnostics)
        : m_index(index)
        , m_settings(settings)
        , m_diagnostics(diagnostics)
    {
        // Messages with the same normalised content share one id; emplace keeps the first
        // position, so a repeated id is read from its first place in the index.
        for (size_t i = 0; i < m_index.messages.size(); ++i)
            m_by_id.emplace(m_index.messages[i].id, i);
    }

    bool is_open() const override { return true; }
    MailboxScannerSettings const& settings() const override { return m_settings; }
    void select_mailbox(std::string_view) override { }

    std::unique_ptr<MessageBatches> batches(std::vector<std::string> const& uids, std::string const&) override
    {
        return std::make_unique<Batches>(*this, normalize_uids(uids));
    }

    std::map<std::string, std::string> fetch(std::string const& uid, std::string const&) override
    {
        std::map<std::string, std::string> out;
        if (auto bytes = read(uid))
            out.emplace(uid, std::move(*bytes));
        return out;
    }

private:
    class Batches final : public MessageBatches {
    public:
        Batches(LocalMessageSource& source, std::vector<std::string> uids)
            : m_source(source)
            , m_uids(std::move(uids))
        {
        }

        // Each requested id ends up in messages or in unresolved_uids. With max_batch_bytes at 100
        // and messages of 60, 30 and 20 bytes, the first batch takes 60 and 30, since 110 would
        // pass the bound, and the next batch starts with the 20.
        std::optional<MessageBatch> next() override
        {
            if (m_position >= m_uids.size())
                return std::nullopt;
            MessageBatch batch;
            size_t bytes = 0;
            auto const& settings = m_source.m_settings;
            while (m_position < m_uids.size() && batch.requested_uids.size() < settings.message_batch_size) {
                std::string const& uid = m_uids[m_position];
                uint64_t size = m_source.size_of(uid);
                // The first message of a batch skips the byte test: one larger than
                // max_batch_bytes would otherwise never fit, and next() would return empty batches
                // without advancing.
                if (!batch.requested_uids.empty() && bytes + size > settings.max_batch_bytes)
                    break;
                ++m_position;
                batch.requested_uids.push_back(uid);
                if (auto read = m_source.read(uid)) {
                    bytes += read->size();
                    batch.messages.emplace_back(uid, std::move(*read));
                } else {
                    batch.unresolved_uids.push_back(uid);
                }
            }
            return batch;
        }

    private:
        LocalMessageSource& m_source;
        std::vector<std::string> m_uids;
        size_t m_position { 0 };
    };

    uint64_t size_of(std::string const& uid) const
    {
        auto it = m_by_id.find(uid);
        return it == m_by_id.end() ? 0 : m_index.messages[it->second].length;
    }

    // Tests the id and the listed length before touching the disk, so a message listed over the
    // size cap is never loaded. Failures are logged here with their reason.
    std::optional<std::string> read(std::string const& uid) const
    {
        auto it = m_by_id.find(uid);
        std::string_view reason;
        std::optional<std::string> bytes;
        if (it == m_by_id.end()) {
            reason = "not_listed";
        } else if (m_index.messages[it->second].length > m_settings.max_message_bytes) {
            reason = "message_too_large";
        } else if (bytes = read_local_message(m_index, m_index.messages[it->second]); !bytes) {
            reason = "unreadable_or_changed";
        }
        if (bytes)
            return bytes;
        m_diagnostics.append(SCAN_DIAGNOSTICS_FILE,
            { { "event", "local_message_read_failed" }, { "uid_hash", uid_hash(uid) }, { "reason", reason } });
        return std::nullopt;
    }

    LocalMailIndex const& m_index;
    MailboxScannerSettings m_settings;
    DiagnosticStreams const& m_diagnostics;
    std::unordered_map<std::string, size_t> m_by_id;
};

}

LocalMailFolder::LocalMailFolder(LocalMailFolderConfig config)
    : m_config(std::move(config))
{
    if (m_config.staging_dir.empty())
        m_config.staging_dir = "staging";
    // Resolved once at construction, so a later change of working directory does not move the
    // staging folder.
    m_config.staging_dir = fs::absolute(m_config.staging_dir);
    fs::create_directories(m_config.staging_dir);
    m_diagnostics = DiagnosticStreams(m_config.monitoring_dir);
}

void LocalMailFolder::report_progress(std::string_view message) noexcept
{
    if (!m_config.progress)
        return;
    // The function is noexcept, so an exception leaving it would end the process; building the
    // string can throw too and sits inside the try.
    try {
        m_config.progress(std::string(message));
    } catch (...) {
        // Best-effort: progress texts are informational, and the sink is the caller's code.
    }
}

bool LocalMailFolder::connect()
{
    m_last_failure.clear();
    std::error_code ec;
    auto status = fs::status(m_config.path, ec);
    if (m_config.path.empty())
        m_last_failure = "no local mail folder is set";
    else if (ec || !fs::exists(status))
        m_last_failure = "the local mail folder does not exist";
    else if (!fs::is_directory(status) && !fs::is_regular_file(status))
        m_last_failure = "the local mail source is neither a folder nor a file";
    if (!m_last_failure.empty()) {
        core::log_error("Local mail folder unavailable: " + m_last_failure);
        return false;
    }
    core::log_info("Reading mail from a local folder.");
    return true;
}

std::vector<std::string> LocalMailFolder::fetch_emails_by_date(DateBound const& since,
    std::optional<DateBound> const& before, std::string_view)
{
    date::year_month_day first = date_bound_day(since, "since_date");
    std::optional<date::year_month_day> end;
    if (before)
        end = date_bound_day(*before, "before_date");
    // The range is half open, so equal days would select nothing; they are refused before the
    // folder is listed.
    if (end && *end <= first)
        throw core::InvalidArgument("before must be after since");
    report_progress("正在读取本地邮件文件夹并进行本地日期过滤。");
    // Assigned only once the listing has succeeded: when it throws, the index of an earlier scan
    // stays in place.
    m_index = index_local_mail(m_config.path, m_config.limits,
        [this](size_t listed) { report_progress("已读取 " + std::to_string(listed) + " 封本地邮件…"); });

    std::vector<std::string> kept;
    size_t undated = 0;
    for (auto const& message : m_index->messages) {
        auto effective = message.effective_date();
        if (!message.message_date)
            ++undated;
        // A message with no date at all is kept rather than dropped.
        if (effective) {
            // Days are compared in Shanghai time: a message sent on 29 February 2024 at 17:00 UTC
            // falls on 1 March there and is kept by a scan since 1 March. With before set to 1
            // April, 31 March stays and 1 April is skipped.
            auto day = shanghai_day_of(*effective);
            if (day < first || (end && day >= *end))
                continue;
        }
        kept.push_back(message.id);
    }
    // Messages with equal content give the same id, so kept can hold repeats up to here; the
    // retained counts below use the normalised list.
    kept = normalize_uids(kept);
    m_diagnostics.append(SCAN_DIAGNOSTICS_FILE,
        { { "event", "local_scan_complete" }, { "source", m_index->mbox ? "mbox" : "folder" },
            { "files", m_index->files.size() }, { "searched", m_index->messages.size() },
            { "dated_by_file_time", undated }, { "retained", kept.size() } });
    core::log_info("Local date filter retained " + std::to_string(kept.size()) + " emails.");
    report_progress("本地日期过滤完成，最终保留 " + std::to_string(kept.size()) + " 封邮件。");
    return kept;
}

std::vector<SourceRecord> LocalMailFolder::extract_attachments(std::vector<std::string> const& uids,
    HarvestOptions const& options, std::string_view mailbox)
{
    // Reuses the scan's index so that its ids resolve; content changed since then is caught by the
    // digest check on reading.
    if (!m_index)
        m_index = index_local_mail(m_config.path, m_config.limits);
    LocalMessageSource source(*m_index, options.scanner, m_diagnostics);
    HarvestOptions local = options;
    local.batch_pause = std::chrono::milliseconds(0); // no server to spare
    MessageHarvester harvester(source, m_diagnostics, m_config.staging_dir, local);
    return harvester.harvest(uids, mailbox);
}

}
