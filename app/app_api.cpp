/*
 * Builds the object behind the page and wires its owners together; most methods here then forward
 * to one of them. The constructor resolves each option or its default, makes the diagnostics, then
 * the Impl that holds lifecycle, events, admitter and worker, and last checks the build identity.
 * The owners reach each other through references and callbacks, so the order counts: the settings
 * store, the default save path and the diagnostics must be set before Impl is made.
 */
#include "app/app_api.h"

#include "app/app_directories.h"
#include "app/build_identity.h"
#include "app/diagnostics.h"
#include "app/run_admitter.h"
#include "app/run_context.h"
#include "app/run_state_events.h"
#include "app/run_worker.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/failure.h"
#include "platform/open_with.h"
#include "platform/window_shell.h"
#include "run/run_lifecycle.h"

#include <algorithm>

namespace tallywick::app {

namespace fs = std::filesystem;

// The owners, in the order they are made; they end in reverse, so the worker (which
// waits for a live run that reads the others) ends first.
struct InvoiceAppAPI::Impl {
    run::RunLifecycle lifecycle;
    RunStateEvents events;
    RunAdmitter admitter;
    RunWorker worker;

    // Guards shell alone, so that it can be set and read from different threads.
    mutable std::mutex shell_mutex;
    std::shared_ptr<platform::WindowShell> shell;

    // Takes options by mutable reference because the dependencies builder and the thread starter
    // are moved out of it; neither may be used from options afterwards. events and admitter
    // receive references or lambdas to members that are not constructed yet, which works only as
    // long as they call nothing on them during construction. The time limit has a floor: 0 becomes
    // 0.001, 120 stays 120.
    Impl(InvoiceAppAPI& api, Options& options, Diagnostics& diagnostics, fs::path runtime_data_dir,
        RevisionResolver revision_resolver)
        : events(
              [&diagnostics](std::string_view from, std::string_view to, core::Json const& state, core::Json const& counts) {
                  diagnostics.run_state_event(from, to, state, counts);
              },
              [this] { return admitter.resolve_active_company(); })
        , admitter({ lifecycle, events, worker, diagnostics, api.settings_store(),
              [&api](core::Json settings) { return api.save_user_settings(std::move(settings)); },
              std::move(revision_resolver),
              options.dependencies_builder ? std::move(options.dependencies_builder)
                                           : DependenciesBuilder(build_run_dependencies),
              std::move(runtime_data_dir), api.configured_default_save_path(),
              std::max(options.truth_audit_timeout_seconds, 0.001) })
        , worker({ lifecycle, events, diagnostics, [this] { return admitter.active_handle(); },
              [this] { return admitter.active_temp_folder(); }, std::move(options.worker_thread_starter) })
    {
    }
};

InvoiceAppAPI::InvoiceAppAPI()
    : InvoiceAppAPI(Options {})
{
}

InvoiceAppAPI::InvoiceAppAPI(Options options)
{
    // Settled first: it decides below whether a diagnostics folder is looked up, and the identity
    // check takes it too.
    m_packaged = options.packaged.value_or(is_packaged_program());
    m_settings_store = options.settings_store ? options.settings_store : std::make_shared<UserSettingsStore>();
    m_default_save_path = options.default_save_path.empty() ? default_save_path() : options.default_save_path;
    m_opener = options.opener ? options.opener : platform::system_open_with();
    fs::path runtime_data_dir = options.runtime_data_dir.empty() ? runtime_data_directory() : options.runtime_data_dir;
    RevisionResolver revision_resolver = std::move(options.revision_resolver);
    if (!revision_resolver) {
        // git is looked up once, at start, by an absolute path.
        auto candidates = build_identity_candidates();
        auto git = find_git_executable();
        auto folder = executable_directory();
        // Captured by copy, since the resolver is handed on and outlives these locals.
        revision_resolver = [candidates, git, folder] { return default_revision(candidates, git, folder); };
    }

    // The records read the owners only when they are written, after construction.
    fs::path packaged_dir = options.packaged_diagnostics_dir;
    if (packaged_dir.empty() && m_packaged)
        packaged_dir = packaged_diagnostics_directory();
    DiagnosticsSources sources;
    sources.working_state = [this] { return events().working_state(); };
    sources.counts = [this] { return events().snapshot_counts(); };
    sources.run_context = [] { return load_run_context(); };
    // Gives the text only for a run that has failed: a primary failure is enough even before the
    // state reads Failed, and the state Failed is enough without one. No active run, or one with
    // neither, gives nullopt.
    sources.failed_run_error = [this]() -> std::optional<std::string> {
        auto handle = admission().active_handle();
        if (!handle)
            return std::nullopt;
        auto snapshot = handle->snapshot();
        if (!snapshot.primary_failure && snapshot.state != run::RunState::Failed)
            return std::nullopt;
        return handle->error();
    };
    sources.active_run_id = [this] {
        auto handle = admission().active_handle();
        return handle ? handle->run_id() : std::string();
    };
    sources.truth_audit_timeout_seconds = std::max(options.truth_audit_timeout_seconds, MIN_TRUTH_AUDIT_TIMEOUT_SECONDS);
    // Made before Impl, which holds a reference to it. m_impl is also declared later in the class,
    // so the owners are gone before the diagnostics are destroyed.
    m_diagnostics = std::make_unique<Diagnostics>(m_packaged, packaged_dir, std::move(sources));
    m_impl = std::make_unique<Impl>(*this, options, *m_diagnostics, std::move(runtime_data_dir), std::move(revision_resolver));
    // Comes after m_impl is set, because the sources above reach the owners through it.
    m_diagnostics->install_thread_failure_hook();

    m_build_identity = options.build_identity ? *options.build_identity : load_build_identity();
    auto issues = validate_build_identity(m_build_identity, m_packaged);
    // Two issues a and b read "...failed: a; b". The throw leaves no object behind: the members
    // made so far are destroyed, m_impl first.
    if (!issues.empty()) {
        std::string text = "Build identity validation failed: ";
        for (size_t i = 0; i < issues.size(); ++i)
            text += (i ? "; " : "") + issues[i];
        throw core::Failure("BuildIdentityValidationError", "", "", text);
    }
}

// Defaulted here because the unique_ptr needs the complete Impl, which the header only declares.
InvoiceAppAPI::~InvoiceAppAPI() = default;

RunAdmitter& InvoiceAppAPI::admission() const
{
    return m_impl->admitter;
}

RunWorker& InvoiceAppAPI::worker() const
{
    return m_impl->worker;
}

RunStateEvents& InvoiceAppAPI::events() const
{
    return m_impl->events;
}

run::RunLifecycle& InvoiceAppAPI::lifecycle() const
{
    return m_impl->lifecycle;
}

// ---- Run admission and control ----------------------------------------------------

core::Json InvoiceAppAPI::start_processing(std::string rules_text, std::string save_path, std::string date_from,
    std::string date_to, std::string email_address, std::string auth_code, std::string api_key)
{
    return admission().start_processing(std::move(rules_text), std::move(save_path), std::move(date_from),
        std::move(date_to), std::move(email_address), std::move(auth_code), std::move(api_key));
}

core::Json InvoiceAppAPI::stop_processing()
{
    return worker().request_stop();
}

bool InvoiceAppAPI::worker_alive() const
{
    return worker().alive();
}

// ---- Progress -----------------------------------------------------------------------

core::Json InvoiceAppAPI::get_progress()
{
    // Drained before the snapshot, so updates still pending are part of this answer.
    events().drain();
    auto snapshot = events().frontend_snapshot(m_build_identity);
    m_diagnostics->log_progress_poll(snapshot);
    return snapshot;
}

// ---- Window shell and session state -------------------------------------------------

void InvoiceAppAPI::set_window_shell(std::shared_ptr<platform::WindowShell> shell)
{
    std::lock_guard lock(m_impl->shell_mutex);
    m_impl->shell = std::move(shell);
}

std::shared_ptr<platform::WindowShell> InvoiceAppAPI::window_shell() const
{
    // Returns a copy of the pointer, so the caller uses the shell without the lock and keeps it
    // alive even if another is set meanwhile.
    std::lock_guard lock(m_impl->shell_mutex);
    return m_impl->shell;
}

core::Json InvoiceAppAPI::refresh_run_context()
{
    return admission().refresh_run_context();
}

core::Json InvoiceAppAPI::run_context() const
{
    return admission().run_context();
}

}
