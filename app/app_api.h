// app/: the application: the desktop entry, InvoiceAppAPI behind the page, settings
// and directories, run context, stage actions, diagnostics, the frontend bridge, and
// tallywick-cli's table of support commands (cli_main.cpp).
#pragma once

#include "core/json.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tallywick::run {
class RunLifecycle;
class RunHandle;
class RunStateStore;
class ReportService;
struct RunRequest;
struct RunDependencies;
}

namespace tallywick::platform {
class WindowShell;
}

namespace tallywick::app {

class UserSettingsStore;
class Diagnostics;
struct StageActionInputs;
struct RunBuild;

// The one object whose public methods the frontend calls (through the bridge, which
// binds exactly the "Frontend methods" below). Every frontend method answers a small
// mapping, as a rule {success, message, ...}, and never lets a failure of an admitted
// run escape.
//
// Working fields: the run's frontend state (progress, status, log, statistics, the
// two document lists, categories, flags) lives in the run state store only. The
// accessors below write into the store (under its lock) and read from it, so there
// is no second copy that could lose a change; the "flush" points of the run remain
// as calls of sync_run_state_store().
class InvoiceAppAPI {
public:
    // Gives the trusted build revision (40 hexadecimal digits) or throws.
    using RevisionResolver = std::function<std::string()>;
    // Builds a run's stage actions, report service and hooks (stage_actions.h).
    using DependenciesBuilder = std::function<RunBuild(StageActionInputs const&)>;

    // Everything tests inject; every empty member takes its production default.
    struct Options {
        RevisionResolver revision_resolver;                 // default_revision()
        std::shared_ptr<UserSettingsStore> settings_store;  // the user's settings file
        std::filesystem::path runtime_data_dir;             // runtime_data_directory()
        std::filesystem::path packaged_diagnostics_dir;     // packaged_diagnostics_directory()
        std::filesystem::path default_save_path;            // app::default_save_path()
        std::optional<bool> packaged;                       // is_packaged_program()
        std::optional<core::Json> build_identity;           // load_build_identity()
        double truth_audit_timeout_seconds { 120.0 };       // raised to at least 0.001
        DependenciesBuilder dependencies_builder;           // build_run_dependencies()
    };

    InvoiceAppAPI();
    // Throws core::Failure "Build identity validation failed: ..." when the build
    // identity is inconsistent (start-up then stops).
    explicit InvoiceAppAPI(Options options);
    ~InvoiceAppAPI();
    InvoiceAppAPI(InvoiceAppAPI const&) = delete;
    InvoiceAppAPI& operator=(InvoiceAppAPI const&) = delete;

    // ---- Frontend methods -------------------------------------------------------

    // Run admission and control.
    core::Json start_processing(std::string rules_text, std::string save_path, std::string date_from,
        std::string date_to, std::string email_address, std::string auth_code, std::string api_key);
    core::Json stop_processing();

    // Progress, results and export.
    core::Json get_progress();
    core::Json get_results();
    core::Json get_processed_records();
    core::Json export_run_summary(std::string export_path = {});
    core::Json choose_directory();
    core::Json open_folder(std::string path);
    core::Json open_manual_check_folder();
    core::Json view_invoice(std::string path);
    core::Json retry_all_errors();
    core::Json retry_single_invoice(std::string name);

    // Settings, connection tests and window control. get_default_save_path answers a
    // JSON string (the absolute folder).
    core::Json get_default_save_path();
    core::Json load_user_settings();
    core::Json save_user_settings(core::Json settings);
    core::Json clear_user_settings();
    core::Json get_env_config();
    core::Json get_run_context();
    core::Json test_connection(std::string email, std::string auth_code, std::string api_key);
    core::Json test_email_auth(std::string email_address, std::string auth_code);
    core::Json close_window();
    core::Json minimize_window();
    core::Json maximize_window();

    // ---- Window shell hook ------------------------------------------------------

    // Set by the desktop entry once the shell exists; null means "no shell" (the
    // window calls then answer "桌面窗口接口不可用").
    void set_window_shell(std::shared_ptr<platform::WindowShell> shell);
    std::shared_ptr<platform::WindowShell> window_shell() const;

    // ---- Session state shared with the settings methods -------------------------

    UserSettingsStore& settings_store() const { return *m_settings_store; }
    // Reloads the run-context file (creating its folders when enabled), keeps it as
    // the session's run context and returns it. Folder failures reach the caller.
    core::Json refresh_run_context();
    core::Json run_context() const;
    // A loaded run context whose `enabled` is true.
    bool controlled_run() const;
    // The settings the frontend last handed over; their non-secret `company` is kept
    // for the session so a run whose settings are not remembered still checks the
    // purchaser.
    void note_session_settings(core::Json const& settings);
    std::filesystem::path configured_default_save_path() const { return m_default_save_path; }
    core::Json const& build_identity() const { return m_build_identity; }
    bool packaged() const { return m_packaged; }
    Diagnostics& diagnostics() const { return *m_diagnostics; }

    // ---- Working fields (read from / written into the run state store) ----------

    int progress() const;
    std::string status_text() const;
    core::Json logs() const;
    core::Json stats() const;
    core::Json processed_invoices() const;
    core::Json error_invoices() const;
    core::Json discovered_categories() const; // sorted list of texts
    bool is_running() const;
    std::string run_state() const;
    std::string last_error() const;
    bool stop_requested() const;
    bool quota_exhausted() const;
    std::string quota_message() const;

    // Progress only rises within a run (the store keeps the larger value).
    void set_progress(int progress);
    void set_status_text(std::string text);
    void set_progress_status(int progress, std::string text);
    void set_stat(std::string_view key, std::int64_t value);
    void add_to_stat(std::string_view key, std::int64_t delta);
    void add_processed_invoice(core::Json entry);
    void add_error_invoice(core::Json entry);
    void add_discovered_category(std::string category);

    // The spec's helper operations for the run's stages.
    void append_log(std::string level, std::string message, std::string color = "text-slate-700");
    void mark_quota_exhausted(std::string message);
    static std::string resolve_quota_message(std::string_view error_text);
    static std::string url_candidate_label(core::Json const& info);
    static std::string user_safe_source_reference(std::string_view path);
    std::filesystem::path active_staging_path() const;
    std::filesystem::path active_temp_folder() const;
    std::string resolve_active_company() const;
    core::Json snapshot_counts() const;
    // The flush: every working-field write is already in the store, so this only
    // writes the monitoring events that store changes have queued.
    void sync_run_state_store();

    // Audit counts (manual review and retention count them up).
    void count_manual_check();
    void count_retention();
    core::Json audit_counts() const; // {manual_check, retention, raw_invoices}

    // Range texts set by the scan stage.
    void set_date_ranges(std::string raw_date_range, std::string imap_query_range);
    std::string raw_date_range() const;
    std::string imap_query_range() const;

    // Values of the admitted run.
    std::string requested_save_path() const;
    std::string effective_save_path() const;
    std::string effective_date_from() const;
    std::string effective_date_to() const;
    core::Json active_run_config() const;
    std::string last_export_path() const;
    void set_last_export_path(std::string path);

    // The run state store and lifecycle themselves (the coordinator's collaborators).
    std::shared_ptr<run::RunStateStore> state_store() const;
    run::RunLifecycle& lifecycle() const;
    std::shared_ptr<run::RunHandle> active_handle() const;

    // The truth-audit wait of the report finalizer; returns at once without a job.
    void await_truth_audit();

    // Whether the worker thread is running, and a wait for it to end (shutdown, tests).
    bool worker_alive() const;
    void wait_for_worker();

private:
    struct Impl;

    std::shared_ptr<UserSettingsStore> m_settings_store;
    std::filesystem::path m_default_save_path;
    core::Json m_build_identity;
    bool m_packaged { false };
    std::unique_ptr<Diagnostics> m_diagnostics;
    std::unique_ptr<Impl> m_impl;
};

}
