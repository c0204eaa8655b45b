/*
 * Builds a run's finalizer steps as closures over shared copies of the context, result and
 * session, so a thread that outlasts its step still has valid data. Report and evidence_finalize
 * run on detached threads with a bounded wait; evidence_capture goes through the dispatcher with
 * its own bound, while disconnect and cleanup run directly on the caller's thread. Capture and
 * cleanup share one atomic flag: when evidence is required, cleanup refuses to run until capture
 * has succeeded. The steps must therefore run in list order.
 */
#include "run/report_service.h"

#include "core/hashing.h"
#include "core/named_thread.h"
#include "core/unicode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <stdexcept>

namespace tallywick::run {

namespace {

// Used for both timeout and failure codes, so the two codes of one step differ only in their
// suffix.
std::string step_code(std::string_view name)
{
    return core::safe_reason_code(core::safe_name(name), "CALLBACK");
}

// The failure's message enters only through the fingerprint, after UTF-8 sanitizing, so the text
// identifies the failure without quoting it.
std::string callback_error_text(std::string_view name, std::exception_ptr const& failure)
{
    auto described = core::describe_exception(failure);
    return "FINALIZER_" + step_code(name) + "_FAILED:" + described.type_name + ":"
        + core::failure_fingerprint(described.type_name, core::sanitize_utf8(described.message));
}

// Asks whether the value is large enough rather than too small, because every ordered comparison
// with NaN is false and this form sends it to the floor: 0 becomes 0.001, 120 stays 120.
double floor_bound(double seconds)
{
    // NaN and negative bounds fall to the floor too.
    return seconds >= MIN_FINALIZER_BOUND_SECONDS ? seconds : MIN_FINALIZER_BOUND_SECONDS;
}

// Typed means that the described failure carries a non-empty reason code.
bool is_typed(std::exception_ptr const& failure)
{
    return !core::describe_exception(failure).reason_code.empty();
}

// Shared by a bounded step and its thread, which may outlive the step.
struct BoundedOutcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done { false };
    std::exception_ptr failure;
};

// Runs the action on "RunFinalizer-{name}" and waits at most `bound` seconds; a late
// thread is left to finish on its own and its outcome is ignored. A typed failure keeps
// its own reason code when `keep_typed`.
void run_bounded(std::string const& name, double bound, std::function<void()> action, bool keep_typed)
{
    // Both the thread's closure and this function hold the outcome, so a late thread can still
    // lock the mutex and store its result after the waiter has thrown.
    auto outcome = std::make_shared<BoundedOutcome>();
    auto body = [outcome, action = std::move(action)] {
        std::exception_ptr failure;
        try {
            action();
        } catch (...) {
            // Thread boundary of a bounded finalizer step: the failure goes to its waiter.
            failure = std::current_exception();
        }
        {
            // Failure and done change under one lock; a waiter that sees done also sees the
            // matching failure.
            std::lock_guard guard(outcome->mutex);
            outcome->failure = failure;
            outcome->done = true;
        }
        outcome->cv.notify_all();
    };
    // Detached because a join would wait for a stuck action and defeat the bound.
    core::start_named_thread("RunFinalizer-" + name, std::move(body)).detach();

    std::exception_ptr failure;
    {
        std::unique_lock guard(outcome->mutex);
        // The predicate covers a thread that finishes before the wait begins, as well as spurious
        // wake-ups.
        if (!outcome->cv.wait_for(guard, std::chrono::duration<double>(bound), [&] { return outcome->done; }))
            throw FinalizerTimeoutError(name);
        failure = outcome->failure;
    }
    if (!failure)
        return;
    // Untyped failures, and typed ones when keep_typed is false, are wrapped so that they carry
    // the step's own FINALIZER code.
    if (keep_typed && is_typed(failure))
        std::rethrow_exception(failure);
    throw FinalizerCallbackError(name, failure);
}

}

FinalizerTimeoutError::FinalizerTimeoutError(std::string_view name)
    : core::Failure("FinalizerTimeoutError", "FINALIZER_" + step_code(name) + "_TIMEOUT", "运行收尾步骤超时。",
          "FINALIZER_" + step_code(name) + "_TIMEOUT")
{
}

FinalizerCallbackError::FinalizerCallbackError(std::string_view name, std::exception_ptr const& failure)
    : core::Failure("FinalizerCallbackError", "FINALIZER_" + step_code(name) + "_FAILED", "运行收尾步骤失败。",
          callback_error_text(name, failure))
{
}

// The bounds read m_config, not the moved-from parameter, which relies on m_config being declared
// first and so initialized first.
ReportService::ReportService(ReportServiceConfig config)
    : m_config(std::move(config))
    , m_time_bound(floor_bound(m_config.time_bound_seconds))
    , m_capture_time_bound(floor_bound(m_config.capture_time_bound_seconds))
{
    // Must precede the dispatcher's creation, which is handed this launcher.
    if (!m_config.thread_launcher)
        m_config.thread_launcher = default_thread_launcher();
    if (m_config.evidence_writer && m_config.evidence_required)
        m_dispatcher = std::make_shared<EvidenceCaptureDispatcher>(m_config.thread_launcher);
}

ReportService::~ReportService()
{
    close();
}

void ReportService::close()
{
    // The pointer is copied under the lock and closed outside it, so dispatcher() is not blocked
    // by a slow close. The member stays set, so the same dispatcher may be closed again by a
    // capture step or the destructor.
    std::shared_ptr<EvidenceCaptureDispatcher> dispatcher;
    {
        std::lock_guard guard(m_mutex);
        dispatcher = m_dispatcher;
    }
    if (dispatcher)
        dispatcher->close();
}

std::shared_ptr<EvidenceCaptureDispatcher> ReportService::dispatcher() const
{
    std::lock_guard guard(m_mutex);
    return m_dispatcher;
}

std::vector<FinalizerCallback> ReportService::callbacks(RunFinalizationContext const& context,
    RunResult const& result, MailSession const& session)
{
    bool evidence = context.request.evidence_required;
    auto writer = m_config.evidence_writer;
    if (evidence && !writer)
        throw EvidenceCaptureError("production_evidence_writer_required");
    // The dispatcher may have been started from the config even though this request wants no
    // evidence; it is closed here because no capture step will do so.
    if (!evidence)
        close();

    // Everything a step (or a thread it leaves behind) touches is owned jointly.
    auto shared_context = std::make_shared<RunFinalizationContext const>(context);
    auto shared_result = std::make_shared<RunResult const>(result);
    auto shared_session = std::make_shared<MailSession const>(session);
    // Set by evidence_capture as its last act and read by cleanup.
    auto captured = std::make_shared<std::atomic<bool>>(false);
    auto dispatcher = this->dispatcher();
    // Copied to locals so that the [=] closures hold values and do not capture this.
    double bound = m_time_bound;
    double capture_bound = m_capture_time_bound;

    std::vector<FinalizerCallback> list;
    if (evidence) {
        list.push_back({ "evidence_capture", [=] {
                            // Closes the dispatcher however the step ends, by return or by throw;
                            // a null dispatcher is skipped.
                            struct CloseAtEnd {
                                std::shared_ptr<EvidenceCaptureDispatcher> d;
                                ~CloseAtEnd()
                                {
                                    if (d)
                                        d->close();
                                }
                            } close_at_end { dispatcher };
                            if (!dispatcher)
                                throw EvidenceCaptureError("production_evidence_dispatcher_required");
                            auto job_state = std::make_shared<CaptureJobState>();
                            // Shared with the job, whose capture receives a predicate that turns
                            // false once this is set, telling a late capture that it should no
                            // longer go on.
                            auto abandoned = std::make_shared<std::atomic<bool>>(false);
                            auto target = [writer, shared_context, shared_result, job_state, abandoned] {
                                try {
                                    bool promoted = writer->capture(*shared_context, *shared_result,
                                        [abandoned] { return !abandoned->load(); });
                                    job_state->add_promotion(promoted);
                                } catch (...) {
                                    // Thread boundary of the capture: recorded for the finalizer step.
                                    job_state->add_failure(std::current_exception());
                                }
                                // Reached after success and failure alike; without it the step
                                // would wait out its whole bound.
                                job_state->raise_done();
                            };
                            try {
                                dispatcher->submit({ target, job_state });
                            } catch (...) {
                                // Finalizer step: abandon the capture, then fail the step with its failure.
                                auto failure = std::current_exception();
                                // The flag is set before the writer is told to abandon, so by then
                                // a capture still in progress already sees its predicate as false.
                                abandoned->store(true);
                                writer->abandon(*shared_context);
                                throw FinalizerCallbackError("evidence_capture", failure);
                            }
                            // A timeout does not stop the job itself; it only raises the flag and
                            // abandons, and the job's later result is not read.
                            if (!job_state->wait_done(std::chrono::duration<double>(capture_bound))) {
                                abandoned->store(true);
                                writer->abandon(*shared_context);
                                throw FinalizerTimeoutError("evidence_capture");
                            }
                            std::exception_ptr failure;
                            std::vector<bool> promotions;
                            {
                                std::lock_guard guard(job_state->mutex);
                                if (!job_state->failures.empty())
                                    failure = job_state->failures.front();
                                promotions = job_state->promotions;
                            }
                            if (failure) {
                                writer->abandon(*shared_context);
                                // Rethrown unwrapped, so a capture failure keeps its own type and
                                // reason code, unlike a failed submit.
                                std::rethrow_exception(failure);
                            }
                            // Success means exactly one promotion, and a true one: an empty list,
                            // {false} or {true, true} all fail the step.
                            if (promotions.size() != 1 || !promotions.front()) {
                                writer->abandon(*shared_context);
                                throw EvidenceCaptureError("evidence_capture_not_promoted");
                            }
                            captured->store(true);
                        } });
    }
    if (m_config.report) {
        auto report = m_config.report;
        list.push_back({ "report", [=] {
                            run_bounded(
                                "report", bound, [report, shared_context, shared_result] { report(*shared_context, *shared_result); },
                                true);
                        } });
    }
    if (m_config.disconnect && session.has_value()) {
        auto disconnect = m_config.disconnect;
        // Runs without a time bound, and is listed only when there is a session to close.
        list.push_back({ "disconnect", [=] { disconnect(*shared_context, *shared_session); } });
    }
    if (m_config.cleanup) {
        auto cleanup = m_config.cleanup;
        list.push_back({ "cleanup", [=] {
                            // Cleanup may remove what the capture still needs, so any earlier exit
                            // from evidence_capture leaves the flag false and blocks it here.
                            if (evidence && !captured->load())
                                throw EvidenceCaptureError("lineage_capture_required_before_cleanup");
                            cleanup(*shared_context);
                        } });
    }
    if (evidence) {
        // Listed last, so it comes after report, disconnect and cleanup; its typed failures are
        // wrapped in the step's code.
        list.push_back({ "evidence_finalize", [=] {
                            run_bounded(
                                "evidence_finalize", bound,
                                [writer, shared_context, shared_result] { writer->finalize(*shared_context, *shared_result); },
                                false);
                        } });
    }
    return list;
}

}
