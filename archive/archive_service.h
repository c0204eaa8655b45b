#pragma once

#include "core/json.h"
#include "pipeline/extraction_outcome.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tallywick::archive {

enum class ArchiveStatus { Archived, Retained, Unresolved, ManualReview };

// "archived", "retained", "unresolved", "manual_review".
std::string_view archive_status_text(ArchiveStatus status);
// Throws core::InvalidArgument "Unsupported archive decision status: {text}".
ArchiveStatus parse_archive_status(std::string_view text);

// What an archive operation decided for one outcome.
struct ArchiveDecision {
    std::string path; // the file written or kept
    ArchiveStatus status { ArchiveStatus::Archived };
    std::string reason_code;

    static ArchiveDecision archived(std::string path) { return { std::move(path), ArchiveStatus::Archived, {} }; }
};

struct ArchivedOutcome {
    pipeline::ExtractionOutcome outcome; // as finally recorded, possibly replaced
    std::string archive_path;
    bool duplicate { false };
};

struct ArchiveReport {
    std::vector<ArchivedOutcome> outcomes; // in processing order
    std::int64_t archived_count { 0 };
    std::int64_t retained_count { 0 };
    std::int64_t manual_count { 0 };
    std::int64_t unresolved_count { 0 };
    std::int64_t duplicate_count { 0 };

    std::int64_t terminal_count() const { return static_cast<std::int64_t>(outcomes.size()); }
    bool can_complete() const { return unresolved_count == 0; }
};

// Reports of one run's batches as one: outcomes by candidate sequence (stable), counts
// summed.
ArchiveReport merge_archive_reports(std::vector<ArchiveReport> const& reports);

// Given to the event sink for each recorded outcome that is not a duplicate found by
// the service itself.
struct ArchiveEvent {
    std::string document_id;
    std::int64_t sequence { 0 };
    std::string status;
    std::string archive_path;
};

// Turns batches of terminal outcomes into side effects on the save path, one outcome at
// a time in candidate order, through injected product operations. A document identity
// is filed at most once per service; an archive key on record (seeded from earlier
// runs' business records) is never filed again. No locks: one thread drives it.
class ArchiveService {
public:
    using Writer = std::function<std::string(pipeline::ExtractionOutcome const&, std::filesystem::path const& root)>;
    using Normalizer = std::function<core::Json(pipeline::ExtractionOutcome const&)>;
    using Classifier = std::function<std::string(core::Json const& payload)>;
    // payload is null for outcomes that are not "resolved".
    using Operation = std::function<ArchiveDecision(pipeline::ExtractionOutcome const&, core::Json const* payload,
        std::string const& category, std::filesystem::path const& root)>;
    using DedupeKey = std::function<std::string(pipeline::ExtractionOutcome const&, core::Json const& payload)>;
    // Document id -> final path, or nothing.
    using PathMapping = std::map<std::string, std::string>;
    using Finalizer = std::function<std::optional<PathMapping>(ArchiveReport const&, std::filesystem::path const& root)>;
    using EventSink = std::function<void(ArchiveEvent const&)>;

    struct Options {
        Writer writer;
        Normalizer normalizer;             // default: the outcome's legacy payload
        Classifier classifier;             // default: ""
        Operation archive_operation;       // used instead of the writer when both are set
        DedupeKey dedupe_key;              // default: the document id
        std::vector<std::string> existing_dedupe_keys;
        Finalizer finalizer;
        EventSink event_sink;
    };

    // Throws core::InvalidArgument "ArchiveService requires writer or archive_operation".
    explicit ArchiveService(Options options);

    ArchiveReport archive(std::vector<pipeline::ExtractionOutcome> const& outcomes,
        std::filesystem::path const& output_root, bool finalize = true);

    // A failing finalizer adds one unresolved item.
    ArchiveReport finalize(ArchiveReport report, std::filesystem::path const& output_root);

    bool has_key_on_record(std::string const& key) const { return m_keys.contains(key); }

private:
    ArchiveDecision run_operation(pipeline::ExtractionOutcome const& outcome, core::Json const* payload,
        std::string const& category, std::filesystem::path const& root);

    Options m_options;
    std::unordered_set<extract::DocumentIdentity> m_handled;
    std::set<std::string, std::less<>> m_keys;
};

}
