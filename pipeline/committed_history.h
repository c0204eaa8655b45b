#pragma once

// Interface notes for callers (preflight, processing session, the file-backed store):
// this header is stable; any change to it is listed here with its reason.
//  - load_committed_history() no longer depends on the last run's state: only
//    completed runs write the history, so its keys are always trusted. It also
//    answers the keys of documents filed by runs that never completed.
//  - record_filed() and FiledDocument: each filed document is remembered the moment
//    it is filed, so a stopped or killed run cannot make the next one file it again.
//  - commit() stores the union of what is on file and what it is given (the history
//    never shrinks, even with two runs on one folder).
//  - committable_history_keys(): keys of transient failures are left for a later run.
//  - record_filing_intent() and FilingIntent: written before a file is placed, so a
//    process killed between placing a file and recording it does not make the next
//    run file it again under another name. Stores that do not outlive the process
//    may ignore it (the default).

#include "core/json.h"
#include "pipeline/extraction_outcome.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::pipeline {

// The run's working history: the keys committed by the last completed run on the
// output folder, plus every document id and compatibility key the preflight registers
// in this run. Not thread-safe on purpose: the preflight guards it with its own state
// lock, and the session reads it only after extraction has ended.
class WorkingHistory {
public:
    WorkingHistory() = default;
    explicit WorkingHistory(std::set<std::string> committed);

    bool contains(std::string_view key) const;
    // Empty keys are never remembered.
    void add(std::string key);
    void remove(std::string_view key);

    std::size_t size() const { return m_keys.size(); }
    // Sorted, unique, non-empty: what a commit writes.
    std::vector<std::string> keys() const;

private:
    std::set<std::string, std::less<>> m_keys;
};

// The state of the last run on one output folder.
enum class OutputRunStatus { Running, Failed, Completed };

// "running", "failed", "completed".
std::string_view output_run_status_text(OutputRunStatus status);

// Which run a state record describes.
struct OutputRunInfo {
    std::string run_id;
    std::string save_path;
    std::string date_from;
    std::string date_to;
};

struct OutputRunState {
    OutputRunStatus status { OutputRunStatus::Running };
    OutputRunInfo run;
    std::string updated_at;     // local time, "2024-05-01 09:30:00"
    std::string failure_reason; // failed runs only
    std::optional<std::int64_t> history_count;         // completed runs only
    std::optional<std::int64_t> business_record_count; // completed runs only
};

// The failure reason the session records when its archive cannot complete.
inline constexpr std::string_view PROCESSING_PIPELINE_INCOMPLETE_REASON = "processing_pipeline_incomplete";

// One document at the moment it was filed under the save folder.
struct FiledDocument {
    std::string document_id;
    std::vector<std::string> history_keys; // the document id and its compatibility key
    std::string business_key;              // empty when the invoice has neither code nor number
    core::Json business_record;            // {file, date, amount, artifact_role}; null without a key
};

// A document about to be placed in its typed folder, and what recognises the placed
// file later: its bytes' SHA-256 and size.
struct FilingIntent {
    std::string document_id;
    std::vector<std::string> history_keys; // as FiledDocument's
    std::string content_sha256;
    std::uintmax_t size { 0 };
};

// Final reasons that say nothing about the document itself (a link that could not be
// reached in time, pages that could not be rendered): its keys are not committed, so
// the next run tries it again.
inline constexpr std::string_view RETRY_NEXT_RUN_REASON_CODES[] = {
    "URL_DOWNLOAD_FAILED",
    "URL_PAGE_TIMEOUT",
    "URL_RECOVERY_DEADLINE_EXCEEDED",
    "URL_RECOVERY_WORKER_FAILED",
    "PDF_TO_IMAGE_FAILED",
};
bool is_retried_next_run(std::string_view reason_code);

// The working history less the document id and compatibility key of every document
// whose final outcome carries one of those reasons.
std::vector<std::string> committable_history_keys(std::vector<std::string> const& working_keys,
    std::vector<ExtractionOutcome> const& final_outcomes);

// The memory of one output folder across runs: what the preflight's history check is
// seeded from, and where the session's commit point writes. Implementations are used
// from the run's worker thread only.
class CommittedHistory {
public:
    virtual ~CommittedHistory() = default;

    // The keys committed by completed runs on this folder, plus those of every
    // document filed by a run that has not been committed since. Only completed runs
    // write the history, so it is trusted whatever the last run's state says.
    virtual std::set<std::string> load_committed_history() = 0;

    // The last recorded state; nothing when none was recorded or it cannot be read.
    virtual std::optional<OutputRunState> load_run_state() = 0;

    // Session built: the folder's state becomes "running".
    virtual OutputRunState mark_running(OutputRunInfo const& run) = 0;

    // Archive could not complete: "failed" with the reason; nothing is committed.
    virtual OutputRunState mark_failed(OutputRunInfo const& run, std::string_view failure_reason) = 0;

    // Archive completed: the history keys (stripped, empty ones dropped, unique,
    // sorted) joined to those already stored and to the filed documents', and the
    // business records joined likewise, are stored; then the state becomes
    // "completed" with both counts. Nothing stored is ever dropped.
    virtual OutputRunState commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
        core::Json const& business_records) = 0;

    // The business records of this folder (a mapping from business key to record):
    // those committed and those of documents filed since; an empty object when none.
    virtual core::Json load_business_records() = 0;

    // A document has just been filed (its file is in place): remembered at once, so
    // the next run skips it whatever becomes of this one.
    virtual void record_filed(OutputRunInfo const& run, FiledDocument const& filed) = 0;

    // A document's file is about to be placed. Until record_filed() of the same
    // document, a file of these bytes found in the save folder's typed folders counts
    // as that document filed (the process died in between).
    virtual void record_filing_intent(OutputRunInfo const& run, FilingIntent const& intent)
    {
        (void)run;
        (void)intent;
    }
};

// A history that lives only in memory: empty at start, with the file store's
// semantics (open_committed_history). For tests and for runs without a save folder.
class InMemoryCommittedHistory final : public CommittedHistory {
public:
    std::set<std::string> load_committed_history() override;
    std::optional<OutputRunState> load_run_state() override;
    OutputRunState mark_running(OutputRunInfo const& run) override;
    OutputRunState mark_failed(OutputRunInfo const& run, std::string_view failure_reason) override;
    OutputRunState commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
        core::Json const& business_records) override;
    core::Json load_business_records() override;
    void record_filed(OutputRunInfo const& run, FiledDocument const& filed) override;

private:
    OutputRunState mark(OutputRunState state);

    std::optional<OutputRunState> m_state;
    std::vector<std::string> m_keys;
    core::Json m_business_records = core::Json::object();
    core::Json m_filed = core::Json::object();
};

// Strips, drops empty, removes duplicates and sorts: the stored form of history keys.
std::vector<std::string> normalize_history_keys(std::vector<std::string> const& keys);

// The filed-documents mapping (document id -> entry) both stores keep between commits.
core::Json filed_document_entry(OutputRunInfo const& run, FiledDocument const& filed);
// Keys and business records of filed-document entries; malformed entries are skipped.
void add_filed_history_keys(std::vector<std::string>& keys, core::Json const& filed);
void add_filed_business_records(core::Json& records, core::Json const& filed);
// Every record of `extra` whose key `records` lacks, or all of them when `replace`.
void merge_business_records(core::Json& records, core::Json const& extra, bool replace);

// "YYYY-MM-DD HH:MM:SS" in local time: the run state's time stamp.
std::string output_state_time_text();

}
