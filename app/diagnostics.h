#pragma once

#include "app/truth_audit.h"
#include "core/json.h"
#include "run/run_request.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::app {

inline constexpr std::string_view PACKAGED_DIAGNOSTICS_FILE = "packaged_5p_diag.jsonl";
inline constexpr std::string_view RUN_STATE_EVENTS_FILE = "run_state_events.jsonl";
inline constexpr std::string_view STAGE_EVENTS_FILE = "stage_events.jsonl";
inline constexpr std::string_view ARTIFACT_EVENTS_FILE = "artifact_events.jsonl";
inline constexpr std::string_view INPUT_INVENTORY_FILE = "input_attachment_inventory.jsonl";
inline constexpr std::string_view RUN_CONFIG_FILE = "run_config.json";
// Polls that are always recorded before only changes count.
inline constexpr long long ALWAYS_RECORDED_POLLS = 20;

// The built-in audit module (app/truth_audit_module.h).
TruthAuditModule builtin_truth_audit_module();

// What the records read from the application object. Each is called before the
// diagnostics lock is taken, never under it.
struct DiagnosticsSources {
    std::function<core::Json()> working_state; // {run_state, progress, status_text}
    std::function<core::Json()> counts;        // emails, archived, manual_check, retention, raw_invoices, errors
    std::function<core::Json()> run_context;   // read afresh from the run-context file
    // The active handle's error text when that handle has failed, else none.
    std::function<std::optional<std::string>()> failed_run_error;
    // The active run handle's identifier, "" without one.
    std::function<std::string()> active_run_id;
    // The audit module; none means it is not installed.
    std::optional<TruthAuditModule> truth_audit_module { builtin_truth_audit_module() };
    double truth_audit_timeout_seconds { DEFAULT_TRUTH_AUDIT_TIMEOUT_SECONDS };
};


// Where a controlled run's audit records and run configuration lie.
struct TruthAuditPaths {
    std::filesystem::path run_root;
    std::filesystem::path monitoring_dir;
    std::filesystem::path artifact_dir;
    std::filesystem::path report_path;
    std::filesystem::path error_path;
    std::filesystem::path index_path;
    std::filesystem::path run_config_path;
};
TruthAuditPaths truth_audit_paths(core::Json const& run_context, std::string_view run_id);

// The only form in which credentials ever reach a diagnostic record.
struct CredentialFacts {
    std::string email_domain; // after the last "@", lower-cased
    bool has_auth_code { false };
    bool has_api_key { false };
    void add_to(core::Json& record) const;
};

// The summary written with admission's records.
core::Json admission_summary(std::string_view requested_save_path, std::string_view effective_save_path,
    std::string_view date_from, std::string_view date_to, CredentialFacts const& facts);

// What admission puts into run_config.json beside the request and the context.
struct RunConfigInputs {
    core::Json run_context;
    std::string handle_run_id;
    std::string current_run_id;
    std::string staging_dir;
    CredentialFacts credentials;
    std::string requested_save_path;
    std::string effective_save_path;
    std::string date_from;
    std::string date_to;
    core::Json active_run_config;
};

// The application's own records, all best-effort: a failed write is printed with a
// "[diag]" prefix and never changes the run. One lock serialises every file write;
// it is a leaf lock (records are built before it is taken).
class Diagnostics {
public:
    Diagnostics(bool packaged, std::filesystem::path packaged_dir, DiagnosticsSources sources);
    ~Diagnostics();
    Diagnostics(Diagnostics const&) = delete;
    Diagnostics& operator=(Diagnostics const&) = delete;

    bool packaged() const { return m_packaged; }
    std::filesystem::path packaged_file() const;

    // Packaged diagnostics (installed program only). The summary keeps the allowed
    // keys only and then passes the persistence sanitizer.
    void packaged_write(std::string_view stage, std::string_view function, std::string_view outcome,
        core::Json const& summary = core::Json::object(), std::exception_ptr failure = nullptr);
    // Empties the file, forgets the polls, writes "session_start".
    void packaged_reset(core::Json const& summary);
    // Counts the poll; records it among the first 20 or when (progress, run state,
    // status, last error) changed since the previous poll.
    void log_progress_poll(core::Json const& frontend_snapshot);
    // Once per object, packaged program only: a terminate handler that records a
    // thread ending by an unhandled failure, then calls the handler it replaced.
    void install_thread_failure_hook();

    // Monitoring (controlled runs; the folder is the run context's monitoring_dir,
    // re-read before each write; nothing without one).
    void run_state_event(std::string_view from_state, std::string_view to_state, core::Json const& state,
        core::Json const& counts);
    void stage_event(std::string_view stage, std::string_view event, core::Json const& extra = core::Json::object());
    void artifact_event(std::string_view kind, std::string_view path, std::string_view document_id,
        std::string_view source_kind, std::string_view reason_code, std::string_view category,
        core::Json const& extra = core::Json::object());
    void input_inventory_event(core::Json const& inventory);
    // A JSON line in one of the monitoring files other stages own (mail intake).
    void monitoring_line(std::string_view file_name, core::Json const& record);

    // run_config.json of a controlled run. Throws RevisionUnavailable when the
    // request's revision is not a full one (admission then fails); a failed write is
    // best-effort like every other. Returns the path written, if any.
    std::optional<std::filesystem::path> write_run_config(RunConfigInputs const& inputs, run::RunRequest const& request);

    // The truth audit of a controlled run with an address and an auth code (else the
    // job is cleared): the run is `run_id`, else the active handle's, else the
    // context's, else a fresh random identifier; the dates are the run's effective
    // range. A thread that cannot start fails the caller (the admission).
    void truth_audit_start(std::string_view email_address, std::string_view auth_code, std::string_view date_from = {},
        std::string_view date_to = {}, std::string_view run_id = {});
    // The report finalizer's wait, bounded by the API's truth-audit time-out: returns
    // at once without a job, else raises the job's failure (TruthAuditFailure).
    void truth_audit_await();
    bool truth_audit_pending() const { return m_truth_audit.has_job(); }
    std::optional<std::string> truth_audit_run_id() const { return m_truth_audit.job_run_id(); }
    // Admission keeps the previous run's job aside and puts it back when it fails.
    TruthAudit::SetAside truth_audit_set_aside() { return m_truth_audit.set_aside(); }
    void truth_audit_put_back(TruthAudit::SetAside const& saved) { m_truth_audit.put_back(saved); }

    // The diagnostic form of a source record (pipeline/attachment_diagnostic_metadata.h),
    // the one rule the archive adapter's records use too.
    static core::Json attachment_diagnostic_metadata(core::Json const& source_record, std::string_view file_name = {},
        std::string_view document_id = {}, core::Json const& extra = core::Json::object());

    // Used by the terminate handler.
    void record_unhandled_thread_failure(std::exception_ptr failure);

private:
    core::Json packaged_record(std::string_view stage, std::string_view function, std::string_view outcome,
        core::Json const& summary, std::exception_ptr const& failure) const;
    core::Json counts() const;
    std::optional<std::filesystem::path> monitoring_dir() const;
    void append_line(std::filesystem::path const& file, core::Json const& record);
    void write_whole(std::filesystem::path const& file, core::Json const& record);
    static void report_failure(std::string_view what, std::exception_ptr const& failure);

    bool m_packaged;
    std::filesystem::path m_packaged_dir;
    DiagnosticsSources m_sources;

    // Every diagnostic file write, the audit thread's too; nothing else is taken under it.
    std::shared_ptr<std::mutex> m_lock { std::make_shared<std::mutex>() };
    TruthAudit m_truth_audit;
    std::mutex m_poll_mutex;
    long long m_poll_count { 0 };
    std::optional<std::string> m_poll_signature;
    std::atomic<bool> m_hook_installed { false };
};

}
