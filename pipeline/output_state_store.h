#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "pipeline/committed_history.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tallywick::pipeline {

// Files of an output state folder (one folder per save folder, outside it).
inline constexpr std::string_view RUN_STATE_FILE_NAME = "run_state.json";
inline constexpr std::string_view HISTORY_FILE_NAME = ".radazovazor_history.json";
inline constexpr std::string_view BUSINESS_RECORDS_FILE_NAME = "processed_records.json";
// Documents filed since the last commit, one small file each ("<document id>.json"),
// so remembering a filing costs the same however many came before it.
inline constexpr std::string_view FILED_DOCUMENTS_DIR_NAME = "filed_documents";
// Documents about to be placed ("<document id>.json"), each until its filing is
// recorded; one whose file is found placed after a crash counts as filed.
inline constexpr std::string_view FILING_INTENTS_DIR_NAME = "filing_intents";
// Written once the save folder's own processed_records.json (earlier versions kept
// the business records there) has been merged, so it is read only once.
inline constexpr std::string_view LEGACY_RECORDS_MERGED_FILE_NAME = "legacy_records_merged.json";
// Held (flock) around every read-modify-write, by every run and every process.
inline constexpr std::string_view STATE_LOCK_FILE_NAME = ".state.lock";
// Held shared by every running run of the folder from mark_running() on, as long as
// its store lives; the run that finds it free sweeps what killed runs left half-written.
inline constexpr std::string_view RUNS_LOCK_FILE_NAME = ".runs.lock";

// The output state folder could not be written (or a file in it that must not be
// overwritten could not be read): the run fails rather than lose what is on file.
class OutputStateError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "OUTPUT_STATE_WRITE_FAILED";
    static constexpr std::string_view USER_MESSAGE = "无法保存输出目录的处理记录，请检查磁盘空间和文件夹权限后重试。";
    explicit OutputStateError(std::string text)
        : core::Failure("OutputStateError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
    {
    }
};

// The memory of one save folder across runs, in its output state folder:
// run_state.json, the history list, the business records and the filed documents.
//
// Every file is written to a temporary sibling and renamed over the target; a run
// that starts while no other run of the folder is alive removes the temporary
// siblings a killed process left, here and in the save folder's typed folders. A file
// that exists but does not parse as what it should hold is renamed aside
// ("<name>.corrupt-<time>-<hex>") before anything is written in its place, so nothing
// on file is ever silently emptied; one that cannot be read at all reads as empty but
// is never written over. Each operation holds an exclusive lock on the folder's lock
// file, so two runs (or two processes) on one save folder join their keys and records
// instead of overwriting each other's.
class OutputStateStore final : public CommittedHistory {
public:
    // The folder is created when missing (OutputStateError when it cannot be).
    OutputStateStore(std::filesystem::path state_directory, std::filesystem::path save_path);
    ~OutputStateStore() override;
    OutputStateStore(OutputStateStore&&) = delete;

    std::set<std::string> load_committed_history() override;
    std::optional<OutputRunState> load_run_state() override;
    OutputRunState mark_running(OutputRunInfo const& run) override;
    OutputRunState mark_failed(OutputRunInfo const& run, std::string_view failure_reason) override;
    OutputRunState commit(OutputRunInfo const& run, std::vector<std::string> const& history_keys,
        core::Json const& business_records) override;
    core::Json load_business_records() override;
    void record_filed(OutputRunInfo const& run, FiledDocument const& filed) override;
    void record_filing_intent(OutputRunInfo const& run, FilingIntent const& intent) override;

    std::filesystem::path const& state_directory() const { return m_directory; }
    // Where unparseable files were put in this store's lifetime.
    std::vector<std::filesystem::path> set_aside_files() const;

private:
    class Lock;
    enum class ReadState { Missing, Valid, Unreadable, Malformed };
    struct StoredFile {
        ReadState state { ReadState::Missing };
        core::Json value;
    };
    struct FiledDocuments {
        core::Json entries = core::Json::object(); // document id -> entry
        std::vector<std::filesystem::path> files;  // the files they were read from
    };

    // Valid when it parses and has the expected kind; a malformed file is set aside.
    StoredFile read_stored(std::string_view name, core::Json::value_t kind);
    // Unreadable files are skipped (and left for a later commit); malformed ones set aside.
    FiledDocuments read_filed_documents();
    struct PlacedIntents {
        std::vector<std::string> history_keys; // of intents whose file is in place
        std::vector<std::filesystem::path> files; // every intent read that is settled
    };
    // Intents not followed by a filed record: a file of the same bytes in a typed
    // folder of the save folder means the document was placed, and its keys count.
    PlacedIntents read_filing_intents(core::Json const& filed_entries);
    // As read_stored, but a file that cannot be read may not be replaced: throws.
    core::Json read_for_rewrite(std::string_view name, core::Json::value_t kind);
    core::Json stored_business_records(bool for_rewrite);
    void write(std::string_view name, core::Json const& value);
    OutputRunState mark(OutputRunState state);
    void set_aside(std::filesystem::path const& path);
    // Joins the folder's running runs; sweeps first when it is the only one.
    void join_running_runs();

    std::filesystem::path m_directory;
    std::filesystem::path m_save_path;
    mutable std::mutex m_set_aside_mutex;
    std::vector<std::filesystem::path> m_set_aside;
    int m_runs_fd { -1 };
};

// The run's committed history of a save folder: its output state folder (the
// application's per-folder state directory) and the save folder itself.
std::shared_ptr<CommittedHistory> open_committed_history(std::filesystem::path const& state_directory,
    std::filesystem::path const& save_path);

// The run state record as stored (and read back): status, run_id, save_path,
// date_from, date_to, updated_at, then the extra keys that have values.
core::Json run_state_json(OutputRunState const& state);
// None when the mapping has no known status.
std::optional<OutputRunState> parse_run_state(core::Json const& value);

}
