/*
 * Takes a request to start a run from its first checks to a running worker, and holds the session
 * fields that other code reads meanwhile. start_processing strips the secrets, checks them, the
 * service address and the dates without a lock, then passes an AdmissionCandidate to admit. admit
 * repeats the busy check under the worker's admission lock, remembers the present state, reserves
 * a run handle, prepares folders, settings and the run request, and at last starts the truth audit
 * and the worker. The getters and setters share the session fields through m_fields, which is held
 * just for copying or assigning, while file access and calls to collaborators happen outside it.
 */
#include "app/run_admitter.h"

#include "app/build_identity.h"
#include "app/diagnostics.h"
#include "app/log_styles.h"
#include "app/mail_source_setting.h"
#include "app/run_context.h"
#include "app/run_state_events.h"
#include "app/run_worker.h"
#include "app/source_labels.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "archive/archive_stage_reporter.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "extract/model_profile.h"
#include "run/run_lifecycle.h"
#include "run/run_state_store.h"

#include <system_error>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

core::Json answer(bool success, std::string_view message)
{
    core::Json out = core::Json::object();
    out["success"] = success;
    out["message"] = std::string(message);
    return out;
}

// The failure's own reason code, else the fallback.
std::string reason_code_of(std::exception_ptr const& failure, std::string_view fallback)
{
    // An empty reason code counts as none. For a failure without one, admit ends the handle with
    // WORKER_START_FAILED.
    auto info = core::describe_exception(failure);
    return info.reason_code.empty() ? std::string(fallback) : info.reason_code;
}

// A null handle gives false, so "no run yet" is not reported as "finished"; admit tests for null
// before it calls this.
bool handle_terminal(std::shared_ptr<run::RunHandle> const& handle)
{
    return handle && run::is_terminal_state(handle->state());
}

}

// Collaborators holds references for the lifecycle, events, worker, diagnostics and settings, so
// those objects must outlive this one. No lock is needed here, because no other thread can use the
// object before it is constructed.
RunAdmitter::RunAdmitter(Collaborators collaborators)
    : m_with(std::move(collaborators))
{
    m_run_context = load_run_context();
    m_current_run_id = context_text(m_run_context, "run_id");
}

// ---- Session fields -------------------------------------------------------------

core::Json RunAdmitter::run_context() const
{
    // The returned copy is made before the guard is released, so the caller's JSON does not change
    // when a later admission replaces the field.
    std::lock_guard lock(m_fields);
    return m_run_context;
}

core::Json RunAdmitter::refresh_run_context()
{
    // Loading and folder creation come before the lock, which keeps file access out of m_fields.
    // If a folder cannot be made, the exception leaves the previous context in place.
    core::Json context = load_run_context();
    ensure_run_context_dirs(context);
    std::lock_guard lock(m_fields);
    m_run_context = context;
    return context;
}

std::shared_ptr<run::RunHandle> RunAdmitter::active_handle() const
{
    // The caller gets its own share of the handle, which stays valid even if admit resets the
    // member right after.
    std::lock_guard lock(m_fields);
    return m_active_handle;
}

fs::path RunAdmitter::active_temp_folder() const
{
    std::lock_guard lock(m_fields);
    return m_active_temp_folder;
}

fs::path RunAdmitter::active_staging_path() const
{
    // active_handle and run_context each take m_fields themselves. The mutex is not recursive, so
    // this method must not hold it around them.
    if (auto handle = active_handle())
        return handle->staging_dir();
    std::string staging = context_text(run_context(), "staging_dir");
    if (!staging.empty())
        return staging;
    return m_with.runtime_data_dir / "staging";
}

AdmittedPaths RunAdmitter::admitted_paths() const
{
    // Folders and dates are copied under one lock, so they belong to the same admission; admit
    // likewise assigns them together.
    std::lock_guard lock(m_fields);
    return m_paths;
}

core::Json RunAdmitter::active_run_config() const
{
    std::lock_guard lock(m_fields);
    return m_active_run_config;
}

void RunAdmitter::note_session_settings(core::Json const& settings)
{
    // A value that is not an object is ignored, and a blank company leaves the earlier one
    // standing, so the page cannot clear the session's company this way.
    if (!settings.is_object())
        return;
    std::string company = core::python_strip(member_text(settings, "company"));
    if (company.empty())
        return;
    std::lock_guard lock(m_fields);
    m_session_company = company;
}

std::string RunAdmitter::resolve_active_company() const
{
    {
        // This scope ends before the settings are loaded below, so no file is read under m_fields.
        // m_session_company needs no stripping here, because the places that assign it store
        // stripped text.
        std::lock_guard lock(m_fields);
        std::string company = core::python_strip(member_text(m_active_run_config, "company"));
        if (!company.empty())
            return company;
        if (!m_session_company.empty())
            return m_session_company;
    }
    try {
        std::string stored = core::python_strip(member_text(m_with.settings.load(), "company"));
        if (!stored.empty())
            return stored;
    } catch (core::Failure const&) {
        // Settings that cannot be read name no company.
    } catch (fs::filesystem_error const&) {
        // Likewise.
    }
    // admit does not use this method: it looks up the company itself and leaves it empty when none
    // is known, which turns the purchaser check off instead of checking against "generic".
    return "generic";
}

std::string RunAdmitter::last_export_path() const
{
    std::lock_guard lock(m_fields);
    return m_last_export_path;
}

void RunAdmitter::set_last_export_path(std::string path)
{
    // admit clears this path when it reserves a new run, so an export path set earlier does not
    // pass for the new run's.
    std::lock_guard lock(m_fields);
    m_last_export_path = std::move(path);
}

// ---- Rollback records -----------------------------------------------------------

RunAdmitter::Remembered RunAdmitter::remember() const
{
    // The values must follow the field order of Remembered. The last one leaves the audit job
    // empty; admit fills it in afterwards from truth_audit_set_aside.
    std::lock_guard lock(m_fields);
    return { m_run_context, m_current_run_id, m_paths, m_active_run_config, m_active_temp_folder, {} };
}

void RunAdmitter::restore(Remembered const& saved, SettingsRollback const& settings)
{
    // Untouched settings are left alone. Otherwise a file that existed gets its previous content
    // back, and one that did not exist is cleared. The failures caught here are logged and not
    // passed on, so that the audit job and the session fields below are still put back.
    if (settings.touched) {
        try {
            if (settings.existed && settings.previous)
                m_with.settings.save(*settings.previous);
            else
                m_with.settings.clear();
        } catch (core::Failure const&) {
            core::log_warning("restoring the settings after a failed admission did not succeed");
        } catch (fs::filesystem_error const&) {
            core::log_warning("restoring the settings after a failed admission did not succeed");
        }
    }
    m_with.diagnostics.truth_audit_put_back(saved.truth_audit);
    std::lock_guard lock(m_fields);
    m_run_context = saved.run_context;
    m_current_run_id = saved.current_run_id;
    m_paths = saved.paths;
    m_active_run_config = saved.active_run_config;
    m_active_temp_folder = saved.active_temp_folder;
}

void RunAdmitter::persist_settings(AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets,
    std::string const& company, bool remember)
{
    // Two ways of saving: remembered settings go through the page's own save with the secrets
    // included, the others are rebuilt from the defaults without them.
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
        auto reply = m_with.save_settings(settings);
        // The page's save reports trouble in its answer, so the answer has to be turned into an
        // exception here. A reply that is not an object, or has no "success", counts as failed and
        // makes admit roll back.
        if (!reply.is_object() || !reply.value("success", false))
            throw AdmissionStepFailed("settings persistence failed");
        return;
    }
    // Not remembered: nothing of the user's is kept except the company name, which is
    // no secret and without which every later run would skip the purchaser check, and
    // the mail server, without which a company mailbox cannot log in.
    fs::path default_path = m_with.default_save_path;
    // The new settings start from the defaults, not from the stored ones, so whatever is not set
    // here falls back to its default. The save path is the default folder too, not the one chosen
    // for this run.
    m_with.settings.update([&](core::Json const& stored) {
        core::Json settings = default_user_settings();
        settings["save_path"] = default_path.string();
        settings["company"] = company;
        keep_mail_server(settings, stored);
        settings["remember_settings"] = false;
        return settings;
    });
}

// ---- Admission ------------------------------------------------------------------

core::Json RunAdmitter::start_processing(std::string rules_text, std::string save_path, std::string date_from,
    std::string date_to, std::string email_address, std::string auth_code, std::string api_key)
{
    try {
        // A quick refusal without the admission lock. Two requests at the same moment can both
        // pass it, which is why admit asks the lifecycle and the worker again under the lock.
        if (!m_with.lifecycle.can_begin() || m_with.events.snapshot().value("is_running", false)
            || m_with.worker.alive())
            return answer(false, MSG_ALREADY_RUNNING);
        // Stripping comes before the credential check, so a field holding nothing but blanks
        // counts as missing.
        RunAdmissionSecrets secrets { core::python_strip(email_address), core::python_strip(auth_code),
            core::python_strip(api_key) };
        if (auto refusal = credential_refusal(mail_source_setting(m_with.settings.load()), secrets); !refusal.empty())
            return answer(false, refusal);
        // The run's model calls carry the key to the configured service: HTTPS only.
        if (!extract::is_valid_glm_api_base(extract::glm_api_base_from_settings(m_with.settings.load())))
            return answer(false, extract::GLM_API_BASE_REFUSED_MESSAGE);

        // The context is read afresh and stored by admit once the lock is held, so a request
        // refused here leaves the session's context unchanged.
        core::Json context = load_run_context();
        // The day is taken once and travels in the candidate. An admission that crosses midnight
        // therefore uses the same day for the mail limit and for the stage actions.
        auto built = build_admission_candidate(
            { std::move(rules_text), std::move(save_path), std::move(date_from), std::move(date_to),
                secrets.email_address },
            context, m_with.default_save_path, core::shanghai_today());
        if (auto* refusal = std::get_if<std::string>(&built))
            return answer(false, *refusal);
        return admit(std::get<AdmissionCandidate>(built), secrets, std::move(context));
    } catch (...) {
        // Bridge boundary: nothing of an admission failure escapes to the frontend.
        auto info = core::describe_exception(std::current_exception());
        // Just the type name is logged, so the failure's own text does not reach the log from
        // here.
        core::log_error("start_processing failed: " + info.type_name);
        return answer(false, MSG_START_FAILED);
    }
}

core::Json RunAdmitter::admit(
    AdmissionCandidate const& candidate, RunAdmissionSecrets const& secrets, core::Json context)
{
    // Held until the method returns, rollback included. A second request waits here and then meets
    // the busy check below with the first one's outcome settled.
    std::unique_lock admission(m_with.worker.admission_lock());
    {
        std::shared_ptr<run::RunHandle> previous = active_handle();
        // A previous handle blocks the start until it has reached a terminal state. These calls
        // are made before m_fields is taken, since that lock must not be held while calling out.
        if (m_with.worker.alive() || (previous && !handle_terminal(previous)) || !m_with.lifecycle.can_begin())
            return answer(false, MSG_ALREADY_RUNNING);
        std::lock_guard lock(m_fields);
        m_active_handle.reset();
    }

    // Must come before the first change to the session fields below, or a failed admission would
    // put its own values back.
    Remembered saved = remember();
    // Out of this admission's way: a failure before the new audit starts must not
    // await another run's job under this run's identifier.
    saved.truth_audit = m_with.diagnostics.truth_audit_set_aside();
    SettingsRollback settings;
    {
        // Has to be noted before persist_settings runs, because afterwards a file written by this
        // admission could not be told from one the user already had.
        std::error_code ec;
        settings.existed = fs::exists(m_with.settings.settings_path(), ec);
    }
    bool controlled = is_controlled_run(context);
    // Carries the domain and two yes/no values in place of the address, code and key. The
    // admission summary is built from it, so the diagnostics that receive the summary do not get
    // the secrets.
    CredentialFacts facts { candidate.email_domain, !secrets.auth_code.empty(), !secrets.api_key.empty() };
    CreatedDirectories made;
    // The handle and the build are declared outside the try block so that the catch block can see
    // how far the admission got: a null handle has nothing to finalize, and an empty build has no
    // report service to close.
    std::shared_ptr<run::RunHandle> handle;
    std::optional<RunBuild> build;
    run::RunRequest request;

    try {
        std::string context_run_id = context_text(context, "run_id");
        {
            std::lock_guard lock(m_fields);
            m_run_context = context;
            // This is the context's own identifier, without the random part that is added for the
            // run handle below.
            m_current_run_id = context_run_id;
        }

        // Reserve the run: a fresh identifier and its own staging folder.
        std::string external = !context_run_id.empty() ? context_run_id : "run";
        // A context run_id of "nightly" gives "nightly-" followed by random hexadecimal text, and
        // an empty one gives "run-" and the same. Repeated runs under one context thus get
        // different identifiers.
        std::string run_id = external + "-" + core::random_hex(16);
        fs::path staging = make_run_staging_dir(context, run_id, m_with.runtime_data_dir);
        // The parents are created through the record, whereas the staging folder itself comes from
        // begin. It is recorded right after, so that a rollback can remove it before its parents.
        made.create(staging.parent_path());
        handle = m_with.lifecycle.begin(run_id, staging);
        made.record_directory(handle->staging_dir());
        std::string run_root = context_text(context, "run_root");
        // The external identifier comes from the run-context file: only its safe form
        // names a folder, so the temp folder cannot lie outside "temp".
        fs::path temp = (run_root.empty() ? m_with.runtime_data_dir : fs::path(run_root)) / "temp" / safe_run_identifier(run_id);
        {
            std::lock_guard lock(m_fields);
            // From here on the getters show the new run, and the failure path can find its temp
            // folder through active_temp_folder.
            m_active_handle = handle;
            m_active_temp_folder = temp;
            m_last_export_path.clear();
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
                    // symlink_status looks at the link itself, so a link whose target is gone
                    // still counts as an existing file and is not recorded for deletion. The check
                    // has to precede begin_run, which may start the file.
                    if (!fs::exists(fs::symlink_status(events, ec)))
                        made.record_file(events);
                } catch (fs::filesystem_error const&) {
                    // Left to the run-context folders below, which fail the admission.
                }
            }
        }

        m_with.events.begin_run(run_id);

        std::string revision = normalize_revision(m_with.revision_resolver());
        // Checked before the settings are written, so a run refused for its revision leaves them
        // as they were.
        if (!is_full_revision(revision))
            throw RevisionUnavailable();

        if (controlled)
            for (auto const& dir : run_context_dirs(context))
                made.create(dir);

        // Read before persist_settings rewrites the file. This one copy supplies the company, the
        // remember flag, the rollback content and the run's settings snapshot, so the run still
        // sees values that a save without remembering drops.
        core::Json stored = m_with.settings.load();
        settings.previous = stored;
        std::string company = core::python_strip(member_text(stored, "company"));
        // The stored company comes first and the session's second. With neither, it stays empty
        // and the run goes ahead without the purchaser check.
        if (company.empty()) {
            std::lock_guard lock(m_fields);
            company = m_session_company;
        }
        bool remember_settings = core::json_bool(stored, "remember_settings", true);
        core::Json config = core::Json::object();
        config["company"] = company;
        config["save_path"] = candidate.effective_save_path;
        config["date_from"] = candidate.date_from;
        config["date_to"] = candidate.date_to;
        config["started_at"] = candidate.started_at;
        {
            std::lock_guard lock(m_fields);
            m_paths = { candidate.requested_save_path, candidate.effective_save_path, candidate.date_from,
                candidate.date_to };
            m_active_run_config = config;
            if (!company.empty())
                m_session_company = company;
        }

        // Made before the settings are saved, so a save folder that cannot be created does not
        // cost the user's settings a rewrite.
        made.create(candidate.effective_save_path);

        // Set before the call, not after it: the save may write and then throw, and restore has to
        // act in that case too.
        settings.touched = true;
        persist_settings(candidate, secrets, company, remember_settings);

        request.run_id = handle->run_id();
        request.date_from = candidate.date_from;
        request.date_to = candidate.date_to;
        request.save_path = candidate.effective_save_path;
        request.rules_text = candidate.rules_text;
        request.account_id = candidate.account_id;
        request.channel_id = candidate.channel_id;
        // The limit is exclusive, so the last wanted day is still covered: a date_to of
        // "2024-02-28" gives 29 February 2024. An empty date_to counts from the day of admission.
        request.before_exclusive = before_exclusive_of(candidate.date_to, candidate.today);
        request.account_domain = candidate.email_domain;
        request.mailbox = "INBOX";
        request.target_identifier = company;
        std::string autostart_mode = context_text(context, "autostart_mode");
        // A mode named in the context wins, even for a run that is not controlled. Without one,
        // the controlled flag decides between the two fixed names.
        request.run_mode = !autostart_mode.empty() ? autostart_mode : controlled ? "controlled-run" : "interactive";
        request.run_root = run_root;
        request.evidence_required = controlled && !run_root.empty();
        request.candidate_version = "source";
        request.trusted_revision = revision;
        request.validation_required = context.value("validation_required", false);
        request.manifest_included_count = context.value("manifest_included_count", 0ll);

        StageActionInputs inputs;
        inputs.reporter = m_with.events.reporter();
        // Taken from the settings loaded above, not from what persist_settings has just written.
        inputs.settings = settings_snapshot(stored);
        inputs.run_context = context;
        inputs.staging_dir = handle->staging_dir();
        inputs.temp_folder = temp;
        // The callbacks handed to the run bind to the Diagnostics object itself, not to this
        // admitter or to locals of admit, so they remain usable after admit has returned.
        inputs.await_truth_audit = [&diagnostics = m_with.diagnostics] { diagnostics.truth_audit_await(); };
        // The request must be complete by this line, because the builder receives it through the
        // inputs.
        inputs.request = request;
        inputs.secrets = secrets;
        inputs.today = candidate.today;
        inputs.truth_audit_timeout_seconds = m_with.truth_audit_timeout_seconds;
        std::string trace = context_text(context, "debug_trace_path");
        inputs.trace_path = !trace.empty() ? fs::path(trace) : m_with.runtime_data_dir / "diagnostics" / "debug_trace.jsonl";
        inputs.monitoring.stage_event = [&diagnostics = m_with.diagnostics](std::string_view stage,
                                            std::string_view event, core::Json const& extra) {
            diagnostics.stage_event(stage, event, extra);
        };
        inputs.monitoring.artifact_event = [&diagnostics = m_with.diagnostics](archive::ArtifactEvent const& event) {
            diagnostics.artifact_event(event.kind, event.path, event.document_id, event.source_kind, event.reason_code,
                event.category, event.extra);
        };
        // Once this succeeds, the failure path must also close the build's report service.
        build = m_with.dependencies_builder(inputs);

        if (controlled) {
            // The previous identifier has to come from the saved state, because m_current_run_id
            // was already overwritten above.
            RunConfigInputs config_inputs { context, handle->run_id(), saved.current_run_id,
                handle->staging_dir().string(), facts, candidate.requested_save_path, candidate.effective_save_path,
                candidate.date_from, candidate.date_to, config };
            // The file is recorded when a path comes back, so that a later rollback deletes it and
            // can then remove its folder, which must be empty.
            if (auto written = m_with.diagnostics.write_run_config(config_inputs, request))
                made.record_file(*written);
        }
    } catch (...) {
        // Admission guard: any failure rolls everything back and answers plainly.
        auto failure = std::current_exception();
        if (build)
            close_report_service(*build);
        // Finalizing must precede restore: active_temp_folder still names this run's folder here,
        // and restore puts the previous one back.
        if (handle)
            finalize_failed_start(handle, failure, reason_code_of(failure, WORKER_START_FAILED), m_with.events,
                m_with.diagnostics, active_temp_folder());
        restore(saved, settings);
        // Comes last, after the steps that may still use the run's folders, since a folder that is
        // not empty is left standing.
        made.roll_back();
        auto info = core::describe_exception(failure);
        // A failure with a reason code is logged as its type name followed by the code in
        // brackets, one without as the type name alone.
        core::log_error("run admission failed: " + info.type_name
            + (info.reason_code.empty() ? std::string() : " [" + info.reason_code + "]"));
        return answer(false, MSG_START_FAILED);
    }

    auto store_now = m_with.events.store();
    store_now->append_log(INFO_LOG.type, "前端请求已接收，后台任务正在启动。", INFO_LOG.color);
    std::string company = request.target_identifier;
    // A missing company is no ground for refusal, so the user is told in the run's log that the
    // check is off.
    if (company.empty()) {
        std::string warning = "未设置公司名称，本次运行不校验购买方。";
        store_now->append_log(WARNING_LOG.type, warning, WARNING_LOG.color);
        core::log_warning("no company name is set: the purchaser check is off for this run");
    }
    // credential_refusal demands a key for a mailbox, so this case belongs to a local mail folder,
    // which may run without one.
    if (secrets.api_key.empty()) {
        store_now->append_log(WARNING_LOG.type, std::string(NO_API_KEY_LOG_TEXT), WARNING_LOG.color);
        core::log_warning("no API key is set: documents that need the model service are held");
    }
    core::Json summary = admission_summary(
        candidate.requested_save_path, candidate.effective_save_path, candidate.date_from, candidate.date_to, facts);
    m_with.diagnostics.packaged_reset(summary);
    m_with.diagnostics.packaged_write("progress_5_written", "start_processing", "success", summary);
    m_with.diagnostics.stage_event("start_processing", "enter", summary);

    // Shared by the two start steps below. As in the guard above, the handle is finalized before
    // restore changes the temp folder. The reason code is fixed here and not taken from the
    // failure.
    auto fail_after_admission = [&](std::exception_ptr failure) {
        if (build)
            close_report_service(*build);
        finalize_failed_start(handle, failure, std::string(WORKER_START_FAILED), m_with.events, m_with.diagnostics,
            active_temp_folder());
        restore(saved, settings);
        return answer(false, MSG_START_FAILED);
    };

    try {
        // Also for an interactive run: the start then clears any job a run left behind.
        m_with.diagnostics.truth_audit_start(secrets.email_address, secrets.auth_code, candidate.date_from,
            candidate.date_to, handle->run_id());
    } catch (...) {
        // Admission guard of the truth-audit start.
        auto failure = std::current_exception();
        core::Json extra = core::Json::object();
        extra["result"] = "failed";
        extra["reason"] = std::string(WORKER_START_FAILED);
        // Pairs with the "enter" event recorded above, so that the stage does not look unfinished
        // when the audit cannot be started.
        m_with.diagnostics.stage_event("start_processing", "exit", extra);
        return fail_after_admission(failure);
    }

    try {
        m_with.diagnostics.packaged_write("worker_thread_created", "start_processing", "success", summary);
        // The build moves to the worker, which is then in charge of it; after a successful start
        // admit must not use it again. The request and the handle are passed as copies.
        m_with.worker.start({ request, handle, std::move(*build) });
        core::Json started = summary;
        // A reading taken at this moment for the diagnostics; the answer to the page does not
        // depend on it.
        started["thread_is_alive"] = m_with.worker.alive();
        m_with.diagnostics.packaged_write("worker_thread_started", "start_processing", "success", started);
    } catch (...) {
        // Admission guard of the worker start.
        return fail_after_admission(std::current_exception());
    }

    core::Json extra = core::Json::object();
    extra["result"] = "started";
    m_with.diagnostics.stage_event("start_processing", "exit", extra);
    // Success means that the worker was started without an exception. How the run itself ends is
    // not known here.
    return answer(true, MSG_STARTED);
}

}
