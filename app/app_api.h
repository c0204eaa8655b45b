// app/: the application: the desktop entry, InvoiceAppAPI behind the page, settings
// and directories, run context, stage actions, diagnostics, the frontend bridge, and
// tallywick-cli's table of support commands (cli_main.cpp).
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tallywick::run {
class RunLifecycle;
}

namespace tallywick::platform {
class OpenWith;
class WindowShell;
}

namespace tallywick::app {

class UserSettingsStore;
class Diagnostics;
class RunAdmitter;
class RunStateEvents;
class RunWorker;
struct StageActionInputs;
struct RunBuild;

// The one object whose public methods the frontend calls (through the bridge, which
// binds exactly the "Frontend methods" below). Every frontend method answers a small
// mapping, as a rule {success, message, ...}, and never lets a failure of an admitted
// run escape.
//
// The object is thin: each method forwards to the one owner of what it does.
// - RunAdmitter (app/run_admitter.h): admission with its rollback records, and the
//   session fields it sets (run context, active handle, paths, company, export path);
// - RunWorker (app/run_worker.h): the worker thread, its fallback, the stop command;
// - RunStateEvents (app/run_state_events.h): the run state store, the current run's
//   stage reporter (run/stage_reporter.h) and the run-state monitoring events;
// - the settings and window methods (app_api_settings.cpp), the diagnostics;
// - the results, export and open methods (app_api_results.cpp), over the pure rules
//   of run_results.h, the workbook writer and the system opener (platform/open_with.h).
// The run's stages never see this object: they write through their stage reporter.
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
        std::shared_ptr<platform::OpenWith> opener;         // platform::system_open_with()
        // Starts the run's worker thread from its name and body: core::start_named_thread.
        std::function<std::jthread(std::string, std::function<void()>)> worker_thread_starter;
    };

    InvoiceAppAPI();
    // Throws core::Failure "Build identity validation failed: ..." when the build
    // identity is inconsistent (start-up then stops).
    explicit InvoiceAppAPI(Options options);
    // Asks a live run to stop, then waits for its worker thread.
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
    // The local mail folder: native pickers of a folder and of an mbox file (answer
    // {success, path}), and the demo run's choices: the demo folder beside the program,
    // a date range that covers it and a fresh save folder under the user's documents
    // (answer {success, folder, date_from, date_to, save_path}).
    core::Json choose_mail_folder();
    core::Json choose_mbox_file();
    core::Json get_demo_mail_setup();
    core::Json close_window();
    core::Json minimize_window();
    core::Json maximize_window();

    // ---- The desktop entry's hooks ----------------------------------------------

    // Set once the shell exists; null means "no shell" (the window calls then answer
    // "桌面窗口接口不可用").
    void set_window_shell(std::shared_ptr<platform::WindowShell> shell);
    // Whether a run's worker thread is running (the shutdown waits for it).
    bool worker_alive() const;

private:
    friend struct InvoiceAppAPITestAccess; // tests/support/app_api_test_access.h

    // The owners.
    RunAdmitter& admission() const;
    RunWorker& worker() const;
    RunStateEvents& events() const;
    run::RunLifecycle& lifecycle() const;

    // Shared by the settings and window methods.
    UserSettingsStore& settings_store() const { return *m_settings_store; }
    std::shared_ptr<platform::WindowShell> window_shell() const;
    core::Json refresh_run_context();
    core::Json run_context() const;
    std::filesystem::path configured_default_save_path() const { return m_default_save_path; }

    // Results and export (app_api_results.cpp): the effective save path, else the
    // requested one, else the default save path; and its manual-review folder.
    std::filesystem::path results_output_path();
    std::filesystem::path manual_check_path();

    struct Impl;

    std::shared_ptr<UserSettingsStore> m_settings_store;
    std::filesystem::path m_default_save_path;
    core::Json m_build_identity;
    bool m_packaged { false };
    std::unique_ptr<Diagnostics> m_diagnostics;
    std::shared_ptr<platform::OpenWith> m_opener;
    std::unique_ptr<Impl> m_impl;
};

}
