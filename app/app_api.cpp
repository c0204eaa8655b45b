#include "app/app_api.h"

#include "app/app_directories.h"
#include "app/build_identity.h"
#include "app/diagnostics.h"
#include "app/log_styles.h"
#include "app/run_admission.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "net/url_trace_sanitizer.h"
#include "platform/window_shell.h"
#include "run/run_coordinator.h"
#include "run/run_lifecycle.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"

#include <algorithm>
#include <deque>
#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREPARING_STATUS = "正在准备运行...";
constexpr std::string_view FINALIZING_STATUS = "正在收尾...";
constexpr std::string_view START_FAILED_STATUS = "启动失败";
constexpr std::string_view WORKER_START_FAILED = "WORKER_START_FAILED";
constexpr std::string_view COORDINATOR_START_FAILED = "COORDINATOR_START_FAILED";
constexpr std::string_view WORKER_THREAD_NAME = "TallywickWorker";

core::Json answer(bool success, std::string_view message)
{
    core::Json out = core::Json::object();
    out["success"] = success;
    out["message"] = std::string(message);
    return out;
}

class AdmissionStepFailed : public core::Failure {
public:
    explicit AdmissionStepFailed(std::string text)
        : core::Failure("AdmissionStepFailed", "", "", std::move(text))
    {
    }
};

class WorkerPreconditionFailed : public core::Failure {
public:
    explicit WorkerPreconditionFailed(std::string text)
        : core::Failure("WorkerPreconditionFailed", "", "", std::move(text))
    {
    }
};

// The failure's own reason code, else the fallback.
std::string reason_code_of(std::exception_ptr const& failure, std::string_view fallback)
{
    auto info = core::describe_exception(failure);
    return info.reason_code.empty() ? std::string(fallback) : info.reason_code;
}

std::string user_message_of(std::exception_ptr const& failure)
{
    auto info = core::describe_exception(failure);
    return info.user_message.empty() ? std::string(ADMISSION_FAILURE_USER_MESSAGE) : info.user_message;
}

long long int_value(core::Json const& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return 0;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

std::string text_value(core::Json const& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A queued change of the store's run state, written as a monitoring event once the
// store's lock is released.
struct RunStateChange {
    std::string from;
    std::string to;
    core::Json state;
    core::Json counts;
};

}

struct InvoiceAppAPI::Impl {
    InvoiceAppAPI& api;
    RevisionResolver revision_resolver;
    DependenciesBuilder dependencies_builder;
    fs::path runtime_data_dir;
    double truth_audit_timeout { 120.0 };

    run::RunLifecycle lifecycle;

    // Serialises admission, the worker field and the handle hand-over.
    std::recursive_mutex admission_lock;

    // The small session fields; a leaf lock, never held while calling out.
    mutable std::mutex fields;
    core::Json run_context;
    std::string current_run_id;
    std::shared_ptr<run::RunHandle> active_handle;
    fs::path active_temp_folder;
    std::string requested_save_path;
    std::string effective_save_path;
    std::string date_from;
    std::string date_to;
    core::Json active_run_config = core::Json::object();
    std::string last_export_path;
    std::string session_company;
    std::shared_ptr<platform::WindowShell> shell;

    // The run state store holds the working fields; the run's stages write them through
    // the reporter, made anew with each reset. A stop is checked and set under `stop_lock`.
    mutable std::mutex store_mutex;
    std::shared_ptr<run::RunStateStore> store;
    std::shared_ptr<run::StageReporter> reporter;
    std::mutex stop_lock;

    // Run-state changes: queued by the state sink (under the store's lock), written in
    // order after it is released.
    std::mutex queue_mutex;
    std::deque<RunStateChange> queue;
    std::string last_run_state { "idle" };
    std::mutex drain_mutex;

    // The worker thread.
    std::jthread worker;
    std::atomic<bool> worker_alive { false };
    std::thread::id worker_id;

    explicit Impl(InvoiceAppAPI& owner)
        : api(owner)
    {
    }

    std::shared_ptr<run::RunStateStore> current_store() const
    {
        std::lock_guard lock(store_mutex);
        return store;
    }

    std::shared_ptr<run::StageReporter> current_reporter() const
    {
        std::lock_guard lock(store_mutex);
        return reporter;
    }

    std::shared_ptr<run::StageReporter> make_reporter(std::shared_ptr<run::RunStateStore> over)
    {
        run::StageReporter::Hooks hooks;
        hooks.flush = [this] { drain_events(); };
        hooks.active_company = [this] { return api.resolve_active_company(); };
        hooks.quota_style = QUOTA_LOG;
        return std::make_shared<run::StageReporter>(std::move(over), std::move(hooks));
    }

    std::shared_ptr<run::RunStateStore> make_store()
    {
        return std::make_shared<run::RunStateStore>(
            [this](core::Json const&) { drain_events(); }, [this](core::Json const& state) { on_state(state); });
    }

    core::Json counts_from(core::Json const& stats) const
    {
        run::AuditCounts audit = current_reporter()->audit_counts();
        core::Json counts = core::Json::object();
        counts["emails"] = int_value(stats, "emails");
        counts["archived"] = int_value(stats, "invoices");
        counts["errors"] = int_value(stats, "errors");
        counts["manual_check"] = audit.manual_check;
        counts["retention"] = audit.retention;
        counts["raw_invoices"] = audit.raw_invoices;
        return counts;
    }

    // The state sink: copies and queues only.
    void on_state(core::Json const& state)
    {
        std::string to = state.value("run_state", "");
        std::lock_guard lock(queue_mutex);
        if (to == last_run_state)
            return;
        core::Json subset = core::Json::object();
        subset["progress"] = state.value("progress", 0);
        subset["status_text"] = state.value("status_text", "");
        subset["last_error"] = state.value("last_error", "");
        queue.push_back({ last_run_state, to, std::move(subset), counts_from(state.value("stats", core::Json::object())) });
        last_run_state = to;
    }

    void drain_events()
    {
        std::lock_guard drain(drain_mutex);
        for (;;) {
            RunStateChange change;
            {
                std::lock_guard lock(queue_mutex);
                if (queue.empty())
                    return;
                change = std::move(queue.front());
                queue.pop_front();
            }
            api.diagnostics().run_state_event(change.from, change.to, change.state, change.counts);
        }
    }

    core::Json snapshot() const { return current_store()->snapshot(); }

    // Resets the store for the run, then gives the run a fresh reporter (audit counts 0,
    // no range texts).
    void reset_store(std::string const& run_id)
    {
        try {
            auto now = current_store();
            now->reset(run_id, PREPARING_STATUS, "running", 5);
            auto fresh_reporter = make_reporter(now);
            std::lock_guard lock(store_mutex);
            reporter = fresh_reporter;
            return;
        } catch (...) {
        }
        auto fresh = make_store();
        {
            auto fresh_reporter = make_reporter(fresh);
            std::lock_guard lock(store_mutex);
            store = fresh;
            reporter = fresh_reporter;
        }
        try {
            fresh->reset(run_id, PREPARING_STATUS, "running", 5);
        } catch (...) {
        }
        throw AdmissionStepFailed("run state initialization failed");
    }

    bool handle_terminal(std::shared_ptr<run::RunHandle> const& handle) const
    {
        return handle && run::is_terminal_state(handle->state());
    }

    // Fails and finalizes a reserved handle whose run never reached the coordinator.
    void finalize_failed_admission(std::shared_ptr<run::RunHandle> const& handle, std::exception_ptr failure,
        std::string const& reason_code)
    {
        if (!handle || handle_terminal(handle))
            return;
        handle->fail(failure, reason_code, user_message_of(failure));
        auto store_now = current_store();
        store_now->update({ .progress = 99, .status_text = std::string(FINALIZING_STATUS), .run_state = "finalizing" });
        fs::path staging = handle->staging_dir();
        fs::path temp = api.active_temp_folder();
        auto cleanup_reporter = current_reporter();
        handle->finalize({
            { "report", [this] { api.await_truth_audit(); } },
            { "cleanup",
                [cleanup_reporter, staging, temp] { cleanup_temporary_folders(*cleanup_reporter, staging, temp); } },
        });
        std::string error = handle->error();
        core::Json logs
            = core::Json::array({ run::make_log_entry(ERROR_LOG.type, "System exception: " + error, ERROR_LOG.color) });
        store_now->terminalize("failed", START_FAILED_STATUS, error, reason_code, logs);
        drain_events();
    }

    struct Remembered {
        core::Json run_context;
        std::string current_run_id;
        std::string requested_save_path;
        std::string effective_save_path;
        std::string date_from;
        std::string date_to;
        core::Json active_run_config;
        fs::path active_temp_folder;
    };

    Remembered remember() const
    {
        std::lock_guard lock(fields);
        return { run_context, current_run_id, requested_save_path, effective_save_path, date_from, date_to,
            active_run_config, active_temp_folder };
    }

    struct SettingsRollback {
        bool existed { false };
        bool touched { false };
        std::optional<core::Json> previous;
    };

    void restore(Remembered const& saved, SettingsRollback const& settings)
    {
        if (settings.touched) {
            try {
                if (settings.existed && settings.previous)
                    api.settings_store().save(*settings.previous);
                else
                    api.settings_store().clear();
            } catch (...) {
                core::log_warning("restoring the settings after a failed admission did not succeed");
            }
        }
        std::lock_guard lock(fields);
        run_context = saved.run_context;
        current_run_id = saved.current_run_id;
        requested_save_path = saved.requested_save_path;
        effective_save_path = saved.effective_save_path;
        date_from = saved.date_from;
        date_to = saved.date_to;
        active_run_config = saved.active_run_config;
        active_temp_folder = saved.active_temp_folder;
    }

    static void close_report_service(std::optional<RunBuild> const& build)
    {
        if (!build || !build->dependencies.report_service)
            return;
        try {
            build->dependencies.report_service->close();
        } catch (...) {
        }
    }

    void persist_settings(AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets,
        std::string const& company, bool remember)
    {
        if (remember) {
            core::Json settings = core::Json::object();
            settings["email"] = secrets.email_address;
            settings["auth_code"] = secrets.auth_code;
            settings["api_key"] = secrets.api_key;
            settings["save_path"] = candidate.effective_save_path;
            settings["date_from"] = candidate.date_from;
            settings["date_to"] = candidate.date_to;
            settings["company"] = company;
            settings["remember_settings"] = true;
            auto reply = api.save_user_settings(settings);
            if (!reply.is_object() || !reply.value("success", false))
                throw AdmissionStepFailed("settings persistence failed");
            return;
        }
        // Not remembered: nothing of the user's is kept except the company name, which is
        // no secret and without which every later run would skip the purchaser check, and
        // the mail server, without which a company mailbox cannot log in.
        fs::path default_path = api.configured_default_save_path();
        api.settings_store().update([&](core::Json const& stored) {
            core::Json settings = default_user_settings();
            settings["save_path"] = default_path.string();
            settings["company"] = company;
            keep_mail_server(settings, stored);
            settings["remember_settings"] = false;
            return settings;
        });
    }

    core::Json admit(AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets, core::Json context);
    void worker_body(run::RunRequest request, std::shared_ptr<run::RunHandle> handle, RunBuild build);
};

InvoiceAppAPI::InvoiceAppAPI()
    : InvoiceAppAPI(Options {})
{
}

InvoiceAppAPI::InvoiceAppAPI(Options options)
    : m_impl(std::make_unique<Impl>(*this))
{
    auto& impl = *m_impl;
    m_packaged = options.packaged.value_or(is_packaged_program());
    m_settings_store = options.settings_store ? options.settings_store : std::make_shared<UserSettingsStore>();
    m_default_save_path = options.default_save_path.empty() ? default_save_path() : options.default_save_path;
    impl.runtime_data_dir = options.runtime_data_dir.empty() ? runtime_data_directory() : options.runtime_data_dir;
    impl.truth_audit_timeout = std::max(options.truth_audit_timeout_seconds, 0.001);
    impl.dependencies_builder
        = options.dependencies_builder ? std::move(options.dependencies_builder) : DependenciesBuilder(build_run_dependencies);
    if (options.revision_resolver) {
        impl.revision_resolver = std::move(options.revision_resolver);
    } else {
        // git is looked up once, at start, by an absolute path.
        auto candidates = build_identity_candidates();
        auto git = find_git_executable();
        auto folder = executable_directory();
        impl.revision_resolver = [candidates, git, folder] { return default_revision(candidates, git, folder); };
    }

    impl.run_context = load_run_context();
    impl.current_run_id = context_text(impl.run_context, "run_id");
    impl.store = impl.make_store();
    impl.reporter = impl.make_reporter(impl.store);

    fs::path packaged_dir = options.packaged_diagnostics_dir;
    if (packaged_dir.empty() && m_packaged)
        packaged_dir = packaged_diagnostics_directory();
    DiagnosticsSources sources;
    sources.working_state = [this] {
        auto state = m_impl->snapshot();
        core::Json out = core::Json::object();
        out["run_state"] = state.value("run_state", "");
        out["progress"] = state.value("progress", 0);
        out["status_text"] = state.value("status_text", "");
        return out;
    };
    sources.counts = [this] { return snapshot_counts(); };
    sources.run_context = [] { return load_run_context(); };
    sources.failed_run_error = [this]() -> std::optional<std::string> {
        auto handle = active_handle();
        if (!handle)
            return std::nullopt;
        auto snapshot = handle->snapshot();
        if (!snapshot.primary_failure && snapshot.state != run::RunState::Failed)
            return std::nullopt;
        return handle->error();
    };
    m_diagnostics = std::make_unique<Diagnostics>(m_packaged, packaged_dir, std::move(sources));
    m_diagnostics->install_thread_failure_hook();

    m_build_identity = options.build_identity ? *options.build_identity : load_build_identity();
    auto issues = validate_build_identity(m_build_identity, m_packaged);
    if (!issues.empty()) {
        std::string text = "Build identity validation failed: ";
        for (size_t i = 0; i < issues.size(); ++i)
            text += (i ? "; " : "") + issues[i];
        throw core::Failure("BuildIdentityValidationError", "", "", text);
    }
}

InvoiceAppAPI::~InvoiceAppAPI()
{
    if (m_impl && m_impl->worker.joinable()) {
        // Ask a live run to stop at its next check, then wait for it to end.
        try {
            m_impl->current_store()->update({ .stop_requested = true });
        } catch (...) {
        }
        m_impl->worker.join();
    }
}

// ---- Admission ------------------------------------------------------------------

core::Json InvoiceAppAPI::start_processing(std::string rules_text, std::string save_path, std::string date_from,
    std::string date_to, std::string email_address, std::string auth_code, std::string api_key)
{
    try {
        if (!m_impl->lifecycle.can_begin() || is_running() || worker_alive())
            return answer(false, MSG_ALREADY_RUNNING);
        RunAdmissionSecrets secrets { core::python_strip(email_address), core::python_strip(auth_code),
            core::python_strip(api_key) };
        if (secrets.email_address.empty() || secrets.auth_code.empty() || secrets.api_key.empty())
            return answer(false, MSG_MISSING_CREDENTIALS);

        core::Json context = load_run_context();
        auto built = build_admission_candidate(
            { std::move(rules_text), std::move(save_path), std::move(date_from), std::move(date_to),
                secrets.email_address },
            context, m_default_save_path, core::shanghai_today());
        if (auto* refusal = std::get_if<std::string>(&built))
            return answer(false, *refusal);
        return m_impl->admit(std::get<AdmissionCandidate>(built), secrets, std::move(context));
    } catch (...) {
        // Nothing of an admission failure escapes to the frontend.
        auto info = core::describe_exception(std::current_exception());
        core::log_error("start_processing failed: " + info.type_name);
        return answer(false, MSG_START_FAILED);
    }
}

core::Json InvoiceAppAPI::Impl::admit(
    AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets, core::Json context)
{
    std::unique_lock admission(admission_lock);
    {
        std::shared_ptr<run::RunHandle> previous;
        {
            std::lock_guard lock(fields);
            previous = active_handle;
        }
        if (worker_alive.load() || (previous && !handle_terminal(previous)) || !lifecycle.can_begin())
            return answer(false, MSG_ALREADY_RUNNING);
        std::lock_guard lock(fields);
        active_handle.reset();
    }

    Remembered saved = remember();
    SettingsRollback settings;
    {
        std::error_code ec;
        settings.existed = fs::exists(api.settings_store().settings_path(), ec);
    }
    bool controlled = is_controlled_run(context);
    CredentialFacts facts { candidate.email_domain, !secrets.auth_code.empty(), !secrets.api_key.empty() };
    CreatedDirectories made;
    std::shared_ptr<run::RunHandle> handle;
    std::optional<RunBuild> build;
    run::RunRequest request;

    try {
        std::string context_run_id = context_text(context, "run_id");
        {
            std::lock_guard lock(fields);
            run_context = context;
            current_run_id = context_run_id;
        }

        // Reserve the run: a fresh identifier and its own staging folder.
        std::string external = !context_run_id.empty() ? context_run_id : "run";
        std::string run_id = external + "-" + core::random_hex(16);
        fs::path staging = make_run_staging_dir(context, run_id, runtime_data_dir);
        made.create(staging.parent_path());
        handle = lifecycle.begin(run_id, staging);
        made.record_directory(handle->staging_dir());
        std::string run_root = context_text(context, "run_root");
        // The external identifier comes from the run-context file: only its safe form
        // names a folder, so the temp folder cannot lie outside "temp".
        fs::path temp = (run_root.empty() ? runtime_data_dir : fs::path(run_root)) / "temp" / safe_run_identifier(run_id);
        {
            std::lock_guard lock(fields);
            active_handle = handle;
            active_temp_folder = temp;
            last_export_path.clear();
        }

        // Run-state events reach the monitoring folder from the reset on. Make the folder
        // here, so that a failed admission takes it away again with the events file it
        // started (an events file of an earlier run is not ours and stays). A folder that
        // cannot be made fails the admission below, with the run's other folders.
        if (controlled) {
            if (std::string monitoring = context_text(context, "monitoring_dir"); !monitoring.empty()) {
                try {
                    made.create(monitoring);
                    fs::path events = fs::path(monitoring) / std::string(RUN_STATE_EVENTS_FILE);
                    std::error_code ec;
                    if (!fs::exists(fs::symlink_status(events, ec)))
                        made.record_file(events);
                } catch (std::filesystem::filesystem_error const&) {
                }
            }
        }

        reset_store(run_id);

        std::string revision = normalize_revision(revision_resolver());
        if (!is_full_revision(revision))
            throw RevisionUnavailable();

        if (controlled)
            for (auto const& dir : run_context_dirs(context))
                made.create(dir);

        core::Json stored = api.settings_store().load();
        settings.previous = stored;
        std::string company = core::python_strip(text_value(stored, "company"));
        if (company.empty()) {
            std::lock_guard lock(fields);
            company = session_company;
        }
        bool remember_settings = true;
        if (auto it = stored.find("remember_settings"); it != stored.end() && it->is_boolean())
            remember_settings = it->get<bool>();
        core::Json config = core::Json::object();
        config["company"] = company;
        config["save_path"] = candidate.effective_save_path;
        config["date_from"] = candidate.date_from;
        config["date_to"] = candidate.date_to;
        config["started_at"] = candidate.started_at;
        {
            std::lock_guard lock(fields);
            requested_save_path = candidate.requested_save_path;
            effective_save_path = candidate.effective_save_path;
            date_from = candidate.date_from;
            date_to = candidate.date_to;
            active_run_config = config;
            if (!company.empty())
                session_company = company;
        }

        made.create(candidate.effective_save_path);

        settings.touched = true;
        persist_settings(candidate, secrets, company, remember_settings);

        request.run_id = handle->run_id();
        request.date_from = candidate.date_from;
        request.date_to = candidate.date_to;
        request.save_path = candidate.effective_save_path;
        request.rules_text = candidate.rules_text;
        request.account_id = candidate.account_id;
        request.channel_id = candidate.channel_id;
        request.before_exclusive = before_exclusive_of(candidate.date_to, candidate.today);
        request.account_domain = candidate.email_domain;
        request.mailbox = "INBOX";
        request.target_identifier = company;
        std::string autostart_mode = context_text(context, "autostart_mode");
        request.run_mode = !autostart_mode.empty() ? autostart_mode : controlled ? "controlled-run" : "interactive";
        request.run_root = run_root;
        request.evidence_required = controlled && !run_root.empty();
        request.candidate_version = "source";
        request.trusted_revision = revision;
        request.validation_required = context.value("validation_required", false);
        request.manifest_included_count = context.value("manifest_included_count", 0ll);

        StageActionInputs inputs;
        inputs.reporter = current_reporter();
        inputs.settings = settings_snapshot(stored);
        inputs.run_context = context;
        inputs.staging_dir = handle->staging_dir();
        inputs.temp_folder = temp;
        inputs.await_truth_audit = [this] { api.await_truth_audit(); };
        inputs.request = request;
        inputs.secrets = secrets;
        inputs.today = candidate.today;
        inputs.truth_audit_timeout_seconds = truth_audit_timeout;
        build = dependencies_builder(inputs);

        if (controlled) {
            RunConfigInputs config_inputs { context, handle->run_id(), saved.current_run_id,
                handle->staging_dir().string(), facts, candidate.requested_save_path, candidate.effective_save_path,
                candidate.date_from, candidate.date_to, config };
            if (auto written = api.diagnostics().write_run_config(config_inputs, request))
                made.record_file(*written);
        }
    } catch (...) {
        auto failure = std::current_exception();
        close_report_service(build);
        if (handle)
            finalize_failed_admission(handle, failure, reason_code_of(failure, WORKER_START_FAILED));
        restore(saved, settings);
        made.roll_back();
        auto info = core::describe_exception(failure);
        core::log_error("run admission failed: " + info.type_name
            + (info.reason_code.empty() ? std::string() : " [" + info.reason_code + "]"));
        return answer(false, MSG_START_FAILED);
    }

    auto store_now = current_store();
    store_now->append_log(INFO_LOG.type, "前端请求已接收，后台任务正在启动。", INFO_LOG.color);
    std::string company = request.target_identifier;
    if (company.empty()) {
        std::string warning = "未设置公司名称，本次运行不校验购买方。";
        store_now->append_log(WARNING_LOG.type, warning, WARNING_LOG.color);
        core::log_warning("no company name is set: the purchaser check is off for this run");
    }
    core::Json summary = admission_summary(
        candidate.requested_save_path, candidate.effective_save_path, candidate.date_from, candidate.date_to, facts);
    api.diagnostics().packaged_reset(summary);
    api.diagnostics().packaged_write("progress_5_written", "start_processing", "success", summary);
    api.diagnostics().stage_event("start_processing", "enter", summary);

    auto fail_after_admission = [&](std::exception_ptr failure) {
        close_report_service(build);
        finalize_failed_admission(handle, failure, std::string(WORKER_START_FAILED));
        restore(saved, settings);
        return answer(false, MSG_START_FAILED);
    };

    try {
        if (controlled)
            api.diagnostics().truth_audit_start(secrets.email_address, secrets.auth_code);
    } catch (...) {
        auto failure = std::current_exception();
        core::Json extra = core::Json::object();
        extra["result"] = "failed";
        extra["reason"] = std::string(WORKER_START_FAILED);
        api.diagnostics().stage_event("start_processing", "exit", extra);
        return fail_after_admission(failure);
    }

    try {
        api.diagnostics().packaged_write("worker_thread_created", "start_processing", "success", summary);
        worker_alive = true;
        // The previous worker has finished (it cleared worker_alive before leaving).
        if (worker.joinable())
            worker.join();
        worker = core::start_named_thread(std::string(WORKER_THREAD_NAME),
            [this, request, handle, run_build = std::move(*build)]() mutable {
                worker_body(std::move(request), handle, std::move(run_build));
            });
        worker_id = worker.get_id();
        core::Json started = summary;
        started["thread_is_alive"] = worker_alive.load();
        api.diagnostics().packaged_write("worker_thread_started", "start_processing", "success", started);
    } catch (...) {
        worker_alive = false;
        return fail_after_admission(std::current_exception());
    }

    core::Json extra = core::Json::object();
    extra["result"] = "started";
    api.diagnostics().stage_event("start_processing", "exit", extra);
    return answer(true, MSG_STARTED);
}

void InvoiceAppAPI::Impl::worker_body(run::RunRequest request, std::shared_ptr<run::RunHandle> handle, RunBuild build)
{
    try {
        {
            std::lock_guard lock(fields);
            if (active_handle != handle)
                throw WorkerPreconditionFailed("reserved run handle ownership is required");
        }
        if (request.run_id != handle->run_id())
            throw WorkerPreconditionFailed("run request does not match reserved handle");
        auto store_now = current_store();
        run::RunCoordinator coordinator(lifecycle, *store_now, build.dependencies);
        coordinator.run(request, handle);
    } catch (...) {
        auto failure = std::current_exception();
        close_report_service(std::optional<RunBuild>(build));
        api.diagnostics().packaged_write("coordinator_worker_exception", "_processing_worker", "exception",
            core::Json::object(), failure);
        if (!handle_terminal(handle)) {
            // The coordinator never finalized: close what the stages opened, best effort.
            if (build.dependencies.pipeline_close) {
                try {
                    build.dependencies.pipeline_close();
                } catch (...) {
                }
            }
            if (build.release_session) {
                try {
                    build.release_session();
                } catch (...) {
                }
            }
            finalize_failed_admission(handle, failure, std::string(COORDINATOR_START_FAILED));
        }
    }
    drain_events();
    std::lock_guard admission(admission_lock);
    if (worker_id == std::this_thread::get_id())
        worker_alive = false;
}

// ---- Stop -----------------------------------------------------------------------

core::Json InvoiceAppAPI::stop_processing()
{
    try {
        auto state = m_impl->snapshot();
        if (state.value("run_state", "") == "finalizing")
            return answer(false, MSG_FINALIZING);
        if (!(state.value("is_running", false) && worker_alive()))
            return answer(false, MSG_NOTHING_RUNNING);
        {
            std::lock_guard lock(m_impl->stop_lock);
            auto store = m_impl->current_store();
            if (!store->stop_requested()) {
                store->update({ .status_text = std::string(STOP_STATUS_TEXT), .stop_requested = true });
                store->append_log(STOP_LOG.type, STOP_STATUS_TEXT, STOP_LOG.color);
            }
        }
        sync_run_state_store();
        return answer(true, MSG_STOP_ACCEPTED);
    } catch (...) {
        return answer(false, MSG_NOTHING_RUNNING);
    }
}

// ---- Progress -------------------------------------------------------------------

core::Json InvoiceAppAPI::get_progress()
{
    sync_run_state_store();
    auto snapshot = m_impl->current_store()->frontend_snapshot(m_build_identity, raw_date_range(), imap_query_range());
    m_diagnostics->log_progress_poll(snapshot);
    return snapshot;
}

// ---- Window shell and session state ---------------------------------------------

void InvoiceAppAPI::set_window_shell(std::shared_ptr<platform::WindowShell> shell)
{
    std::lock_guard lock(m_impl->fields);
    m_impl->shell = std::move(shell);
}

std::shared_ptr<platform::WindowShell> InvoiceAppAPI::window_shell() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->shell;
}

core::Json InvoiceAppAPI::refresh_run_context()
{
    core::Json context = load_run_context();
    ensure_run_context_dirs(context);
    std::lock_guard lock(m_impl->fields);
    m_impl->run_context = context;
    return context;
}

core::Json InvoiceAppAPI::run_context() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->run_context;
}

bool InvoiceAppAPI::controlled_run() const
{
    return is_controlled_run(run_context());
}

void InvoiceAppAPI::note_session_settings(core::Json const& settings)
{
    if (!settings.is_object())
        return;
    std::string company = core::python_strip(text_value(settings, "company"));
    if (company.empty())
        return;
    std::lock_guard lock(m_impl->fields);
    m_impl->session_company = company;
}

run::RunLifecycle& InvoiceAppAPI::lifecycle() const
{
    return m_impl->lifecycle;
}

std::shared_ptr<run::RunStateStore> InvoiceAppAPI::state_store() const
{
    return m_impl->current_store();
}

std::shared_ptr<run::RunHandle> InvoiceAppAPI::active_handle() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->active_handle;
}

void InvoiceAppAPI::await_truth_audit()
{
    m_diagnostics->truth_audit_await();
}

bool InvoiceAppAPI::worker_alive() const
{
    return m_impl->worker_alive.load();
}

void InvoiceAppAPI::wait_for_worker()
{
    std::jthread finished;
    {
        std::lock_guard admission(m_impl->admission_lock);
        finished = std::move(m_impl->worker);
    }
    if (finished.joinable())
        finished.join();
}

// ---- Working fields -------------------------------------------------------------

int InvoiceAppAPI::progress() const
{
    return static_cast<int>(int_value(m_impl->snapshot(), "progress"));
}

std::string InvoiceAppAPI::status_text() const
{
    return text_value(m_impl->snapshot(), "status_text");
}

core::Json InvoiceAppAPI::logs() const
{
    return m_impl->snapshot().value("logs", core::Json::array());
}

core::Json InvoiceAppAPI::stats() const
{
    return m_impl->snapshot().value("stats", core::Json::object());
}

core::Json InvoiceAppAPI::processed_invoices() const
{
    return m_impl->snapshot().value("processed_invoices", core::Json::array());
}

core::Json InvoiceAppAPI::error_invoices() const
{
    return m_impl->snapshot().value("error_invoices", core::Json::array());
}

core::Json InvoiceAppAPI::discovered_categories() const
{
    return m_impl->snapshot().value("new_categories", core::Json::array());
}

bool InvoiceAppAPI::is_running() const
{
    return m_impl->snapshot().value("is_running", false);
}

std::string InvoiceAppAPI::run_state() const
{
    return text_value(m_impl->snapshot(), "run_state");
}

std::string InvoiceAppAPI::last_error() const
{
    return text_value(m_impl->snapshot(), "last_error");
}

bool InvoiceAppAPI::stop_requested() const
{
    return m_impl->current_store()->stop_requested();
}

bool InvoiceAppAPI::quota_exhausted() const
{
    return m_impl->snapshot().value("quota_exhausted", false);
}

std::string InvoiceAppAPI::quota_message() const
{
    return text_value(m_impl->snapshot(), "quota_message");
}

void InvoiceAppAPI::set_progress(int value)
{
    m_impl->current_reporter()->set_progress(value);
}

void InvoiceAppAPI::set_status_text(std::string text)
{
    m_impl->current_reporter()->set_status_text(std::move(text));
}

void InvoiceAppAPI::set_progress_status(int value, std::string text)
{
    m_impl->current_reporter()->set_progress_status(value, std::move(text));
}

void InvoiceAppAPI::set_stat(std::string_view key, std::int64_t value)
{
    m_impl->current_reporter()->set_stat(key, value);
}

void InvoiceAppAPI::add_to_stat(std::string_view key, std::int64_t delta)
{
    m_impl->current_reporter()->add_to_stat(key, delta);
}

void InvoiceAppAPI::add_processed_invoice(core::Json entry)
{
    m_impl->current_reporter()->add_processed_invoice(std::move(entry));
}

void InvoiceAppAPI::add_error_invoice(core::Json entry)
{
    m_impl->current_reporter()->add_error_invoice(std::move(entry));
}

void InvoiceAppAPI::add_discovered_category(std::string category)
{
    m_impl->current_reporter()->add_discovered_category(std::move(category));
}

void InvoiceAppAPI::append_log(std::string level, std::string message, std::string color)
{
    m_impl->current_reporter()->append_log(level, message, color);
}

void InvoiceAppAPI::mark_quota_exhausted(std::string message)
{
    m_impl->current_reporter()->mark_quota_exhausted(std::move(message));
}

std::string InvoiceAppAPI::resolve_quota_message(std::string_view error_text)
{
    std::string lower = core::unicode_lower(error_text);
    for (std::string_view marker : { "status code 402", "402 client error", "payment required", "余额不足", "额度不足",
             "quota", "insufficient balance", "insufficient_quota", "billing" })
        if (lower.find(marker) != std::string::npos)
            return std::string(run::QUOTA_EXHAUSTED_MESSAGE);
    return {};
}

std::string InvoiceAppAPI::url_candidate_label(core::Json const& info)
{
    auto first_of = [&](std::string_view a, std::string_view b) {
        std::string value = text_value(info, a);
        return value.empty() && !b.empty() ? text_value(info, b) : value;
    };
    core::Json identity = core::Json::object();
    identity["source_url"] = first_of("source_url", "filepath");
    identity["email_id"] = first_of("email_id", "source_email_id");
    identity["provider_family"] = first_of("provider_family", "");
    return "URL-candidate-" + net::stable_hash(identity).substr(0, 12);
}

std::string InvoiceAppAPI::user_safe_source_reference(std::string_view path)
{
    if (path.empty())
        return {};
    std::string lower = core::unicode_lower(path.substr(0, 8));
    if (lower.starts_with("http://") || lower.starts_with("https://"))
        return std::string(path);
    std::string_view trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.remove_suffix(1);
    auto cut = trimmed.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    return last.empty() ? std::string(path) : std::string(last);
}

fs::path InvoiceAppAPI::active_staging_path() const
{
    if (auto handle = active_handle())
        return handle->staging_dir();
    std::string staging = context_text(run_context(), "staging_dir");
    if (!staging.empty())
        return staging;
    return m_impl->runtime_data_dir / "staging";
}

fs::path InvoiceAppAPI::active_temp_folder() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->active_temp_folder;
}

std::string InvoiceAppAPI::resolve_active_company() const
{
    {
        std::lock_guard lock(m_impl->fields);
        std::string company = core::python_strip(text_value(m_impl->active_run_config, "company"));
        if (!company.empty())
            return company;
        if (!m_impl->session_company.empty())
            return m_impl->session_company;
    }
    try {
        std::string stored = core::python_strip(text_value(m_settings_store->load(), "company"));
        if (!stored.empty())
            return stored;
    } catch (...) {
    }
    return "generic";
}

core::Json InvoiceAppAPI::snapshot_counts() const
{
    return m_impl->counts_from(stats());
}

void InvoiceAppAPI::sync_run_state_store()
{
    m_impl->drain_events();
}

void InvoiceAppAPI::count_manual_check()
{
    m_impl->current_reporter()->count_manual_check();
}

void InvoiceAppAPI::count_retention()
{
    m_impl->current_reporter()->count_retention();
}

core::Json InvoiceAppAPI::audit_counts() const
{
    run::AuditCounts audit = m_impl->current_reporter()->audit_counts();
    core::Json counts = core::Json::object();
    counts["manual_check"] = audit.manual_check;
    counts["retention"] = audit.retention;
    counts["raw_invoices"] = audit.raw_invoices;
    return counts;
}

void InvoiceAppAPI::set_date_ranges(std::string raw, std::string imap)
{
    m_impl->current_reporter()->set_date_ranges(std::move(raw), std::move(imap));
}

std::string InvoiceAppAPI::raw_date_range() const
{
    return m_impl->current_reporter()->raw_date_range();
}

std::string InvoiceAppAPI::imap_query_range() const
{
    return m_impl->current_reporter()->imap_query_range();
}

std::string InvoiceAppAPI::requested_save_path() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->requested_save_path;
}

std::string InvoiceAppAPI::effective_save_path() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->effective_save_path;
}

std::string InvoiceAppAPI::effective_date_from() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->date_from;
}

std::string InvoiceAppAPI::effective_date_to() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->date_to;
}

core::Json InvoiceAppAPI::active_run_config() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->active_run_config;
}

std::string InvoiceAppAPI::last_export_path() const
{
    std::lock_guard lock(m_impl->fields);
    return m_impl->last_export_path;
}

void InvoiceAppAPI::set_last_export_path(std::string path)
{
    std::lock_guard lock(m_impl->fields);
    m_impl->last_export_path = std::move(path);
}

}
