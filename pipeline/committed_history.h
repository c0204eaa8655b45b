#pragma once

// Interface notes for callers (preflight, processing session, the file-backed store):
// this header is stable; any change to it is listed here with its reason.
//  - (none yet)

#include "core/json.h"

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

// The memory of one output folder across runs: what the preflight's history check is
// seeded from, and where the session's commit point writes. Implementations are used
// from the run's worker thread only.
class CommittedHistory {
public:
    virtual ~CommittedHistory() = default;

    // The keys of the last run on this folder, but only when that run completed;
    // empty otherwise (a run that failed or never ended leaves no trusted history).
    virtual std::set<std::string> load_committed_history() = 0;

    // The last recorded state; nothing when none was recorded or it cannot be read.
    virtual std::optional<OutputRunState> load_run_state() = 0;

    // Session built: the folder's state becomes "running".
    virtual OutputRunState mark_running(OutputRunInfo const& run) = 0;

    // Archive could not complete: "failed" with the reason; nothing is committed.
    virtual OutputRunState mark_failed(OutputRunInfo const& run, std::string_view failure_reason) = 0;

    // Archive completed: the history keys (stripped, empty ones dropped, unique,
    // sorted) and the business records (a mapping from business key to record) are
    // stored, then the state becomes "completed" with both counts.
    virtual OutputRunState commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
        core::Json const& business_records) = 0;

    // What the last commit stored (the business records mapping; empty object when none).
    virtual core::Json load_business_records() = 0;
};

// A history that lives only in memory: empty at start, with real semantics (keys are
// trusted only after a commit, a later "running" or "failed" state hides them again).
// Serves until the output folder's files hold the history, and in tests.
class InMemoryCommittedHistory final : public CommittedHistory {
public:
    std::set<std::string> load_committed_history() override;
    std::optional<OutputRunState> load_run_state() override;
    OutputRunState mark_running(OutputRunInfo const& run) override;
    OutputRunState mark_failed(OutputRunInfo const& run, std::string_view failure_reason) override;
    OutputRunState commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
        core::Json const& business_records) override;
    core::Json load_business_records() override;

private:
    OutputRunState mark(OutputRunState state);

    std::optional<OutputRunState> m_state;
    std::vector<std::string> m_keys;
    core::Json m_business_records = core::Json::object();
};

// Strips, drops empty, removes duplicates and sorts: the stored form of history keys.
std::vector<std::string> normalize_history_keys(std::vector<std::string> const& keys);

}
