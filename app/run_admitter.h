#pragma once

#include "app/run_admission.h"
#include "app/truth_audit.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tallywick::run {
class RunHandle;
class RunLifecycle;
}

namespace tallywick::app {

class Diagnostics;
class RunStateEvents;
class RunWorker;
class UserSettingsStore;
struct RunBuild;
struct StageActionInputs;

// The save folders and dates of the admitted run (empty before the first).
struct AdmittedPaths {
    std::string requested_save_path;
    std::string effective_save_path;
    std::string date_from;
    std::string date_to;
};

// Admission of a run (`start_processing`) and the session fields it sets: the run
// context, the active handle and temp folder, the admitted run's paths, dates and
// configuration, the session's company and the last export path. A failed admission
// puts every field, the settings and the previous run's truth-audit job back and
// removes exactly the folders it made.
class RunAdmitter {
public:
    using RevisionResolver = std::function<std::string()>;
    using DependenciesBuilder = std::function<RunBuild(StageActionInputs const&)>;
    // The page's own settings save (its answer {success, ...}).
    using SettingsSaver = std::function<core::Json(core::Json)>;

    struct Collaborators {
        run::RunLifecycle& lifecycle;
        RunStateEvents& events;
        RunWorker& worker;
        Diagnostics& diagnostics;
        UserSettingsStore& settings;
        SettingsSaver save_settings;
        RevisionResolver revision_resolver;
        DependenciesBuilder dependencies_builder;
        std::filesystem::path runtime_data_dir;
        std::filesystem::path default_save_path;
        double truth_audit_timeout_seconds { 120.0 };
    };

    // Loads the run context and takes its run_id as the current run identifier.
    explicit RunAdmitter(Collaborators collaborators);
    RunAdmitter(RunAdmitter const&) = delete;
    RunAdmitter& operator=(RunAdmitter const&) = delete;

    // The checks without the lock, then the admission under it; never throws.
    core::Json start_processing(std::string rules_text, std::string save_path, std::string date_from,
        std::string date_to, std::string email_address, std::string auth_code, std::string api_key);

    // ---- Session fields --------------------------------------------------------
    core::Json run_context() const;
    // Reloads the run-context file (creating its folders when enabled), keeps it and
    // returns it. Folder failures reach the caller.
    core::Json refresh_run_context();
    std::shared_ptr<run::RunHandle> active_handle() const;
    std::filesystem::path active_temp_folder() const;
    // The active handle's staging folder, else the run context's, else "staging"
    // under the runtime data folder.
    std::filesystem::path active_staging_path() const;
    AdmittedPaths admitted_paths() const;
    core::Json active_run_config() const;
    // The settings the page handed over: their non-secret company is kept for the
    // session, so a run whose settings are not remembered still checks the purchaser.
    void note_session_settings(core::Json const& settings);
    // The admitted run's company, else the session's, else the stored one, else "generic".
    std::string resolve_active_company() const;
    std::string last_export_path() const;
    void set_last_export_path(std::string path);

private:
    // What a failed admission puts back.
    struct Remembered {
        core::Json run_context;
        std::string current_run_id;
        AdmittedPaths paths;
        core::Json active_run_config;
        std::filesystem::path active_temp_folder;
        TruthAudit::SetAside truth_audit; // the previous run's job, if one was left
    };
    struct SettingsRollback {
        bool existed { false };
        bool touched { false };
        std::optional<core::Json> previous;
    };

    core::Json admit(AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets, core::Json context);
    Remembered remember() const;
    void restore(Remembered const& saved, SettingsRollback const& settings);
    void persist_settings(AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets,
        std::string const& company, bool remember);

    Collaborators m_with;

    mutable std::mutex m_fields; // leaf lock, never held while calling out
    core::Json m_run_context;
    std::string m_current_run_id;
    std::shared_ptr<run::RunHandle> m_active_handle;
    std::filesystem::path m_active_temp_folder;
    AdmittedPaths m_paths;
    core::Json m_active_run_config = core::Json::object();
    std::string m_last_export_path;
    std::string m_session_company;
};

}
