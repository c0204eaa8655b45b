#pragma once

#include "archive/archive_stage_reporter.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::archive {

inline constexpr std::string_view RETENTION_FOLDER = "_audit_retention";
inline constexpr std::string_view URL_RETENTION_INDEX_FILE = "url_retention_index.jsonl";
inline constexpr std::string_view HOTEL_FOLDER = "住宿发票";
inline constexpr std::string_view CANCELLATION_MATCH_REASON = "CWT_CANCELLATION_MATCH";

// One lock for every batched link index of the process.
std::mutex& retention_ledger_mutex();

// The path without trailing separators reduced to its base name; a link stays whole.
std::string user_safe_source_reference(std::string_view path);

// Six lower-case hexadecimal digits for a kept item's collision suffix.
using KeptSuffixSource = std::function<std::string()>;
std::string random_kept_suffix();

// Metadata already in its persistable form (pipeline::attachment_diagnostic_metadata):
// kept as it is, since sanitizing it again would drop the hashes it holds.
struct SanitizedMetadata {
    core::Json value = core::Json::object();
};

// A CWT hotel cancellation notice sent to review, waiting for matching.
struct CancellationNotice {
    std::string file_name;
    std::string manual_check_path;
};

// Keeps what is not filed: review copies in "待人工复核" and evidence in the hidden
// "_audit_retention" area, each with a sidecar that holds only hashes and reason
// codes. Files are copied (or written) to a temporary sibling and renamed without
// replacing; nothing here ever overwrites a file. Copy and move failures propagate
// (the archive service counts the item unresolved); sidecar write failures are
// printed and ignored. Runs on the archive stage's owner thread.
class ManualReviewRetention {
public:
    ManualReviewRetention(ArchiveStageReporter& reporter, KeptSuffixSource suffix_source = random_kept_suffix);

    // Keeps one item under <save>/_audit_retention/<bucket>/ and answers the path
    // written (the index file for a batched link), or the source path unchanged when
    // a local source does not exist. Throws core::InvalidArgument for a bucket that
    // is not a plain folder name.
    std::string retain_artifact(std::filesystem::path const& save_path, std::string const& source_path,
        std::string const& bucket, std::string const& reason, core::Json const& metadata = core::Json::object());
    // Same, with metadata that is sanitized already; it decides and is written as given.
    std::string retain_artifact(std::filesystem::path const& save_path, std::string const& source_path,
        std::string const& bucket, std::string const& reason, SanitizedMetadata const& metadata);

    // Copies one item (or writes a link's evidence) into <save>/待人工复核/ and
    // answers the new path, or the source path unchanged when a local source does not
    // exist.
    std::string send_to_manual_check(std::filesystem::path const& save_path, std::string const& source_path,
        std::string const& reason, core::Json const& metadata = core::Json::object(), bool is_url = false);

    void register_cancellation_notice(CancellationNotice notice);
    std::vector<CancellationNotice> const& cancellation_notices() const { return m_notices; }

    // Called after each move with (old path, new path).
    using MoveObserver = std::function<void(std::filesystem::path const&, std::filesystem::path const&)>;

    // Moves hotel files that this run archived and whose names carry a registered
    // notice's person and "酒店" into review as "P0_CancelMatch_<name>", never onto an
    // existing file. Only paths in `archived_this_run` are considered. A failing move
    // propagates and ends the matching. Answers the number of files moved.
    size_t cwt_cancellation_matching(std::filesystem::path const& save_path,
        std::vector<std::filesystem::path> const& archived_this_run, MoveObserver const& on_moved = {});

    // The person's name in a cancellation notice's file name, if any (at least two
    // characters).
    static std::optional<std::string> cancellation_person(std::string_view file_name);

private:
    // `record` decides link placeholders and batching; `sanitized` is what is written.
    std::string retain(std::filesystem::path const& save_path, std::string const& source_path,
        std::string const& bucket, std::string const& reason, core::Json const& record, core::Json const& sanitized);

    ArchiveStageReporter& m_reporter;
    KeptSuffixSource m_suffix_source;
    std::vector<CancellationNotice> m_notices;
};

}
