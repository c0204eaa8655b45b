/*
 * Drives one run from reservation check to terminal state: connect and scan, candidate recovery,
 * extraction, archiving, reporting and finalizers. Each stage hands its items to the next, and the
 * stop query is asked between them; a stop skips the remaining stages but still leads to
 * finalization. A stage failure is turned into a safe code and text, recorded on the handle and
 * carried on to the same finalization. The handle owns the lifecycle state, the store mirrors it
 * for display, and the result is returned to the caller. One lock admits a single run at a time
 * per coordinator.
 */
#include "run/run_coordinator.h"

#include "core/hashing.h"
#include "core/logging.h"
#include "core/time_format.h"
#include "core/unicode.h"

#include <chrono>
#include <cstdio>

namespace tallywick::run {

namespace {

struct StageEntry {
    RunState stage;
    int progress;
    std::string_view status;
};

// Progress rises in stage order, and every stage passed to enter_stage needs a row here, or
// stage_entry throws.
constexpr StageEntry STAGES[] = {
    { RunState::Scanning, 10, "正在扫描邮件..." },
    { RunState::Recovering, 30, "正在提取候选文档..." },
    { RunState::Extracting, 45, "正在识别发票..." },
    { RunState::Archiving, 90, "正在归档发票..." },
    { RunState::Reporting, 95, "正在生成运行报告..." },
};

StageEntry const& stage_entry(RunState stage)
{
    for (auto const& entry : STAGES) {
        if (entry.stage == stage)
            return entry;
    }
    throw RunLifecycleError("no stage entry for " + std::string(run_state_text(stage)));
}

// Whole seconds and nanoseconds are split with integer arithmetic, which avoids rounding in a
// double: 5000000042 ns gives "5.000000042". The steady clock has no calendar meaning, so the
// value serves only for differences.
std::string monotonic_seconds_text()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld.%09lld", static_cast<long long>(nanos / 1000000000),
        static_cast<long long>(nanos % 1000000000));
    return buffer;
}

// Normalizes by text alone, without resolving symlinks: "out/../a" under /work gives /work/a. If
// the absolute path cannot be formed, the text is used as given.
std::filesystem::path absolute_path(std::string const& text)
{
    std::error_code ec;
    auto path = std::filesystem::absolute(std::filesystem::path(text), ec);
    return ec ? std::filesystem::path(text) : path.lexically_normal();
}

}

ArchiveIncompleteError::ArchiveIncompleteError()
    : core::Failure("ArchiveIncompleteError", "ARCHIVE_INCOMPLETE", "归档结果不完整，本次任务已失败。",
          "archive report cannot complete")
{
}

std::ostream& operator<<(std::ostream& out, RunDependencies const&)
{
    return out << RUN_DEPENDENCIES_TEXT;
}

// Reduces an exception to what may be shown: a reason code, a user message and a fingerprint, with
// generic defaults where the failure brings none. The raw message feeds only the fingerprint, and
// error_text reads "message [CODE:fingerprint]".
SafeFailure make_safe_failure(std::exception_ptr const& failure)
{
    auto described = core::describe_exception(failure);
    SafeFailure safe;
    safe.reason_code = described.reason_code.empty() ? std::string(core::PROCESSING_FAILED)
                                                     : core::safe_reason_code(described.reason_code);
    safe.user_message = described.user_message.empty() ? std::string(core::PROCESSING_FAILED_MESSAGE)
                                                       : described.user_message;
    safe.fingerprint = core::failure_fingerprint(described.type_name, core::sanitize_utf8(described.message));
    safe.error_text = safe.user_message + " [" + safe.reason_code + ":" + safe.fingerprint + "]";
    return safe;
}

// Exact match on the reason code; an unknown or empty code gets the general failure status. The
// views refer to literals, so the result stays valid.
std::string_view failed_status_text(std::string_view reason_code)
{
    struct Entry {
        std::string_view code;
        std::string_view status;
    };
    static constexpr Entry TABLE[] = {
        { "MISSING_REQUIRED_CREDENTIALS", "启动失败" },
        { "IMAP_LOGIN_FAILED", "邮箱登录失败" },
        { "QUOTA_EXHAUSTED", "GLM API 额度不足" },
        { "REMOTE_AUTH_FAILED", "GLM API 身份验证失败" },
        { "UNRESOLVED_MAILBOX_INPUT", "邮件读取不完整" },
        { "MAILBOX_SCAN_FAILED", "邮箱扫描失败" },
        { "WORKER_START_FAILED", "启动失败" },
        { "COORDINATOR_START_FAILED", "启动失败" },
    };
    for (auto const& entry : TABLE) {
        if (entry.code == reason_code)
            return entry.status;
    }
    return "处理失败";
}

RunCoordinator::RunCoordinator(RunLifecycle& lifecycle, RunStateStore& store, RunDependencies dependencies)
    : m_lifecycle(lifecycle)
    , m_store(store)
    , m_dependencies(std::move(dependencies))
{
    // Lets run use the service without a null check. The default one has no actions, so it adds no
    // steps, and it throws if the request requires evidence.
    if (!m_dependencies.report_service)
        m_dependencies.report_service = std::make_shared<ReportService>();
}

bool RunCoordinator::stop_requested()
{
    // Without a stop query the run cannot be stopped from outside.
    if (!m_dependencies.cancel_requested)
        return false;
    try {
        return m_dependencies.cancel_requested();
    } catch (...) {
        // Guard of the stages' stop query: one that cannot answer is taken as a stop.
        return true;
    }
}

// The table lookup comes first and the handle advances before the store changes, so a missing row
// or a refused transition throws without the store showing the new stage.
void RunCoordinator::enter_stage(RunHandle& handle, RunState stage, core::Json const& payload)
{
    auto const& entry = stage_entry(stage);
    handle.advance(stage);
    m_store.update({ .progress = entry.progress, .status_text = std::string(entry.status), .run_state = StoreRunState::Running });
    if (m_dependencies.stage_callback) {
        try {
            // Copied inside the try, so even a failed copy cannot affect the run.
            core::Json copy = payload;
            m_dependencies.stage_callback(stage, copy);
        } catch (...) {
            // A stage observer is best effort: it never changes the run.
        }
    }
}

RunResult RunCoordinator::run(RunRequest const& request, std::shared_ptr<RunHandle> const& handle)
{
    // A second caller fails at once instead of queuing. The lock is held until run returns,
    // finalizers included.
    std::unique_lock run_lock(m_run_lock, std::try_to_lock);
    if (!run_lock.owns_lock())
        throw RunLifecycleError("a run is already active");

    // Both start times are taken before the checks and setup, and reach the finalizers through the
    // context.
    std::string started_monotonic = monotonic_seconds_text();
    std::string started_utc = core::utc_iso_text();

    // These checks come before the store is touched, so a rejected call leaves its contents alone.
    if (!handle)
        throw RunLifecycleError("a reserved run handle is required");
    if (handle->run_id() != request.run_id)
        throw RunLifecycleError("run handle does not match request");

    // Reset only for a different run, so what the store already holds for this run id is kept.
    if (m_store.run_id() != request.run_id)
        m_store.reset(request.run_id);
    m_store.update({ .status_text = "正在初始化任务...", .run_state = StoreRunState::Running });

    auto const& deps = m_dependencies;
    RunResult result;
    result.run_id = request.run_id;
    MailSession session;
    // A stop that is already pending skips even the connect.
    bool stopped = stop_requested();
    std::optional<SafeFailure> stage_failure;

    // The counts are local to the try and copied to the result only at its end, so a run that
    // fails in a stage reports the result's initial counts.
    try {
        int64_t email_count = 0;
        int64_t candidate_count = 0;
        int64_t outcome_count = 0;
        std::optional<RunArchiveReport> archive_report;
        if (!stopped) {
            enter_stage(*handle, RunState::Scanning, core::Json::object());
            // Connect is the one mandatory action. Without scan there are no messages, and without
            // candidate or extract the items pass through unchanged: 3 messages then give 3
            // candidates and 3 outcomes.
            if (!deps.connect)
                throw RunLifecycleError("connect stage action is required");
            session = deps.connect(request);
            stopped = stop_requested();
        }
        StageItems messages;
        if (!stopped) {
            if (deps.scan)
                messages = deps.scan(session, request);
            email_count = static_cast<int64_t>(messages.size());
            m_store.update({ .statistics = core::Json { { "emails", email_count }, { "invoices", 0 }, { "errors", 0 } } });
            stopped = stop_requested();
        }
        StageItems candidates;
        // An empty mailbox skips recovery, extraction and archiving, and leaves archive_report
        // unset, which is not a failure.
        if (!stopped && email_count > 0) {
            enter_stage(*handle, RunState::Recovering, core::Json { { "emails", email_count } });
            candidates = deps.candidate ? deps.candidate(messages, request) : messages;
            candidate_count = static_cast<int64_t>(candidates.size());
            stopped = stop_requested();
        }
        StageItems outcomes;
        if (!stopped && email_count > 0) {
            enter_stage(*handle, RunState::Extracting, core::Json { { "candidates", candidate_count } });
            outcomes = deps.extract ? deps.extract(candidates, request) : candidates;
            outcome_count = static_cast<int64_t>(outcomes.size());
            stopped = stop_requested();
        }
        if (!stopped && email_count > 0) {
            enter_stage(*handle, RunState::Archiving, core::Json { { "outcomes", outcome_count } });
            archive_report = deps.archive ? deps.archive(outcomes, request) : RunArchiveReport {};
            // Thrown inside the try, so an incomplete archive takes the same path as any other
            // stage failure.
            if (!archive_report->can_complete)
                throw ArchiveIncompleteError();
            stopped = stop_requested();
        }
        result.state = handle->state();
        // A stop noticed after the last stage also marks the run cancelled, although all its work
        // is done.
        result.cancelled = stopped;
        result.email_count = email_count;
        result.candidate_count = candidate_count;
        result.outcome_count = outcome_count;
        result.archive_report = std::move(archive_report);
    } catch (...) {
        // Stage guard: any failure of a stage fails the run with a safe text.
        auto failure = std::current_exception();
        auto safe = make_safe_failure(failure);
        auto described = core::describe_exception(failure);
        // The log gets the type name and fingerprint in place of the raw message.
        core::log_error("run stage failed: " + safe.reason_code + " " + described.type_name + ":" + safe.fingerprint);
        handle->fail(failure, safe.reason_code, safe.user_message);
        result.state = RunState::Finalizing;
        result.cancelled = stopped;
        result.reason_code = safe.reason_code;
        result.error = safe.error_text;
        stage_failure = safe;
    }

    // Runs after success, stop and failure alike, before any finalizer.
    if (deps.state_flush) {
        try {
            deps.state_flush();
        } catch (...) {
            // Stage guard of the state flush, like the stages'.
            auto failure = std::current_exception();
            auto safe = make_safe_failure(failure);
            handle->fail(failure, safe.reason_code, safe.user_message);
            result.state = RunState::Finalizing;
            // The handle keeps the first failure, so the result does too: reason code,
            // status and error text then all describe the same failure.
            if (!stage_failure) {
                result.reason_code = safe.reason_code;
                result.error = safe.error_text;
            }
        }
    }

    // The handle's own state decides, so a run that has left the stages, for example through a
    // failure, is not moved back to Reporting.
    if (is_stage_state(handle->state()))
        enter_stage(*handle, RunState::Reporting, core::Json::object());

    m_store.update({ .progress = 99, .status_text = "正在收尾...", .run_state = StoreRunState::Finalizing });

    RunFinalizationContext context;
    context.run_id = request.run_id;
    context.staging_dir = handle->staging_dir();
    context.output_dir = absolute_path(request.save_path);
    context.run_root = request.run_root.empty() ? context.output_dir : absolute_path(request.run_root);
    context.request = request;
    context.started_monotonic_seconds = started_monotonic;
    context.started_at_utc = started_utc;

    // The session is still empty when connect failed or was never reached; this gives the
    // disconnect step another source, since that step is listed only when a session exists.
    if (!session.has_value() && deps.finalizer_session) {
        try {
            session = deps.finalizer_session();
        } catch (...) {
            // Finalizer input, best effort: without a session disconnect has nothing to do.
            session.reset();
        }
    }

    std::vector<FinalizerCallback> callbacks;
    // Always first in the list, so the pipeline is closed before evidence is captured or anything
    // is cleaned up.
    callbacks.push_back({ "pipeline_close", [close = deps.pipeline_close] {
                             if (close)
                                 close();
                         } });
    // The service copies context, result and session here, so they must be complete by now; the
    // terminal state and reason set below are not seen by the steps. An exception from this call
    // leaves run directly.
    for (auto& callback : deps.report_service->callbacks(context, result, session))
        callbacks.push_back(std::move(callback));

    RunState terminal = handle->finalize(callbacks);
    std::string handle_error = handle->error();
    result.state = terminal;

    if (terminal == RunState::Failed) {
        std::string reason = result.reason_code;
        // A stage or flush failure has already set the reason. An empty one means the finalizers
        // failed the run, so the first recorded finalizer failure names it: a report timeout after
        // clean stages supplies its own timeout code.
        if (reason.empty()) {
            auto snapshot = handle->snapshot();
            reason = !snapshot.finalizer_failures.empty() ? snapshot.finalizer_failures.front().reason_code
                                                          : std::string("FINALIZATION_FAILED");
        }
        // The handle's text wins, and the result's is used only when the handle has none.
        std::string error = !handle_error.empty() ? handle_error : result.error;
        m_store.terminalize(StoreRunState::Failed, failed_status_text(reason), error, reason,
            make_log_entry(deps.log_styles.failed, "System exception: " + error));
        // Written back so the caller's result agrees with what the store shows.
        result.reason_code = reason;
        result.error = error;
    } else {
        // A cancelled run ends as Completed, not Failed; only the status text, the CANCELLED code
        // and the log entry tell it from a full run.
        bool cancelled = result.cancelled;
        m_store.terminalize(StoreRunState::Completed, cancelled ? "已安全停止" : "处理完成", "",
            cancelled ? "CANCELLED" : "COMPLETED",
            cancelled ? make_log_entry(deps.log_styles.stopped, "已完成安全停止。")
                      : make_log_entry(deps.log_styles.completed, "处理循环已完成。"));
    }
    return result;
}

}
