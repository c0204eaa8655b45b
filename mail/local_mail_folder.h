#pragma once

#include "mail/diagnostic_streams.h"
#include "mail/local_mail_reader.h"
#include "mail/mail_source.h"
#include "mail/source_record.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The local mail folder as a run's mail source: the same date scan (Shanghai days,
// the Date header first, the file time for undated messages) and the same harvester
// as a mailbox, reading from disk instead of IMAP. Nothing in the folder is changed.
namespace tallywick::mail {

struct HarvestOptions;

struct LocalMailFolderConfig {
    // A folder of .eml files, one .eml file, or an mbox file.
    std::filesystem::path path;
    // Made absolute and created on construction; empty = "staging" under the working
    // directory.
    std::filesystem::path staging_dir;
    // Where the diagnostic streams go; empty = none.
    std::filesystem::path monitoring_dir;
    std::function<void(std::string const&)> progress;
    LocalMailLimits limits;
};

class LocalMailFolder final : public MailSource {
public:
    // Creates the staging directory (throws when it cannot); reads nothing yet.
    explicit LocalMailFolder(LocalMailFolderConfig config);

    // Whether the path names something that can be listed; never throws. The reason
    // of a false answer is last_failure().
    bool connect();
    void disconnect() noexcept override { }

    // Lists the folder (throws LocalMailError when it cannot be listed) and keeps the
    // messages whose Shanghai day lies in [since, before); messages whose Date field
    // is missing or unreadable are dated by their file's modification time.
    std::vector<std::string> fetch_emails_by_date(DateBound const& since, std::optional<DateBound> const& before = {},
        std::string_view mailbox = "INBOX") override;

    // Harvests the listed messages (the whole folder when no scan ran). A message over
    // the size cap, unreadable, or changed since it was listed is unresolved: the
    // harvest then ends with UnresolvedMailboxInputError, as for a mailbox.
    std::vector<SourceRecord> extract_attachments(std::vector<std::string> const& uids, HarvestOptions const& options,
        std::string_view mailbox = "INBOX") override;

    std::filesystem::path const& path() const { return m_config.path; }
    std::filesystem::path const& staging_dir() const { return m_config.staging_dir; }
    DiagnosticStreams const& diagnostics() const { return m_diagnostics; }
    std::string const& last_failure() const { return m_last_failure; }

private:
    void report_progress(std::string_view message) noexcept;

    LocalMailFolderConfig m_config;
    DiagnosticStreams m_diagnostics;
    std::optional<LocalMailIndex> m_index;
    std::string m_last_failure;
};

}
