/*
 * Carries an admitted run through one worker thread and closes the run down when the coordinator
 * cannot. `start` moves the run into the thread, where `body` checks the reserved handle and hands
 * the run to a coordinator; an escaping exception is recorded, and a handle that is not yet
 * terminal goes through `finalize_failed_start`. The admission lock guards the thread field and
 * the final clearing of `m_alive`, so nobody may join the worker while holding that lock unless
 * `body` has already passed its last step. Stop requests use a lock of their own and reach the run
 * through the store's stop flag.
 */
#include "app/run_worker.h"

#include "app/diagnostics.h"
#include "app/log_styles.h"
#include "app/run_admission.h"
#include "app/run_state_events.h"
#include "core/failure.h"
#include "core/named_thread.h"
#include "run/run_coordinator.h"
#include "run/run_lifecycle.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FINALIZING_STATUS = "正在收尾...";
constexpr std::string_view START_FAILED_STATUS = "启动失败";
constexpr std::string_view WORKER_THREAD_NAME = "TallywickWorker";

class WorkerPreconditionFailed : public core::Failure {
public:
    explicit WorkerPreconditionFailed(std::string text)
        : core::Failure("WorkerPreconditionFailed", "", "", std::move(text))
    {
    }
};

std::string user_message_of(std::exception_ptr const& failure)
{
    auto info = core::describe_exception(failure);
    return info.user_message.empty() ? std::string(ADMISSION_FAILURE_USER_MESSAGE) : info.user_message;
}

bool handle_terminal(std::shared_ptr<run::RunHandle> const& handle)
{
    return handle && run::is_terminal_state(handle->state());
}

}

void finalize_failed_start(std::shared_ptr<run::RunHandle> const& handle, std::exception_ptr failure,
    std::string const& reason_code, RunStateEvents& events, Diagnostics& diagnostics, fs::path const& temp_folder)
{
    if (!handle || handle_terminal(handle))
        return;
    // The handle fails first because its error text is read back below for the log line and the
    // store.
    handle->fail(failure, reason_code, user_message_of(failure));
    auto store = events.store();
    store->update({ .progress = 99, .status_text = std::string(FINALIZING_STATUS), .run_state = run::StoreRunState::Finalizing });
    fs::path staging = handle->staging_dir();
    // The cleanup step captures the reporter and both paths by value, so it does not lean on this
    // call's locals; `diagnostics` is captured by reference and must outlive the step.
    auto reporter = events.reporter();
    handle->finalize({
        { "report", [&diagnostics] { diagnostics.truth_audit_await(); } },
        { "cleanup", [reporter, staging, temp_folder] { cleanup_temporary_folders(*reporter, staging, temp_folder); } },
    });
    std::string error = handle->error();
    core::Json logs = core::Json::array({ run::make_log_entry(ERROR_LOG, "System exception: " + error) });
    // The store turns terminal only after the handle's steps have run, so `request_stop` answers
    // with the finalizing message during the cleanup.
    store->terminalize(run::StoreRunState::Failed, START_FAILED_STATUS, error, reason_code, logs);
    events.drain();
}

void close_report_service(RunBuild const& build)
{
    if (!build.dependencies.report_service)
        return;
    try {
        build.dependencies.report_service->close();
    } catch (...) {
        // Best effort on a path that is failing already; the failure being handled wins.
    }
}

RunWorker::RunWorker(Collaborators collaborators)
    : m_with(std::move(collaborators))
{
}

RunWorker::~RunWorker()
{
    // Not joinable before the first `start` or after `wait` has taken the thread away.
    if (!m_thread.joinable())
        return;
    try {
        m_with.events.store()->update({ .stop_requested = true });
    } catch (std::exception const&) {
        // The wait below still ends the run; it only takes longer.
    }
    // Joined here, not by the member's own destructor: `m_alive` and `m_thread_id` are declared
    // after `m_thread`, so they would be destroyed before that implicit join while `body` still
    // uses them.
    m_thread.join();
}

void RunWorker::start(WorkerRun run)
{
    std::lock_guard admission(m_admission_lock);
    // Set before the thread exists; `body` clears it under the admission lock, which this call
    // holds until the new thread id is stored.
    m_alive = true;
    try {
        // The previous worker has finished (it cleared m_alive before leaving).
        if (m_thread.joinable())
            m_thread.join();
        // The stored run is moved out on the call, so a thread starter must invoke this body once
        // only.
        std::function<void()> thread_body = [this, run = std::move(run)]() mutable { body(std::move(run)); };
        m_thread = m_with.start_thread ? m_with.start_thread(std::string(WORKER_THREAD_NAME), std::move(thread_body))
                                       : core::start_named_thread(std::string(WORKER_THREAD_NAME), std::move(thread_body));
        m_thread_id = m_thread.get_id();
    } catch (...) {
        // Not swallowed: the worker is not alive, and the admission learns why.
        m_alive = false;
        throw;
    }
}

core::Json RunWorker::request_stop()
{
    auto answer = [](bool success, std::string_view message) {
        core::Json out = core::Json::object();
        out["success"] = success;
        out["message"] = std::string(message);
        return out;
    };
    try {
        auto state = m_with.events.snapshot();
        if (run::parse_store_run_state(state.value("run_state", "")) == run::StoreRunState::Finalizing)
            return answer(false, MSG_FINALIZING);
        // Both are needed: the store must report a run and the thread must still be alive.
        if (!(state.value("is_running", false) && alive()))
            return answer(false, MSG_NOTHING_RUNNING);
        {
            std::lock_guard lock(m_stop_lock);
            auto store = m_with.events.store();
            // A second stop request finds the flag set, adds no second log line and is still
            // answered as accepted.
            if (!store->stop_requested()) {
                store->update({ .status_text = std::string(STOP_STATUS_TEXT), .stop_requested = true });
                store->append_log(STOP_LOG.type, STOP_STATUS_TEXT, STOP_LOG.color);
            }
        }
        m_with.events.drain();
        return answer(true, MSG_STOP_ACCEPTED);
    } catch (...) {
        // Bridge call guard: the page only learns that nothing was stopped.
        return answer(false, MSG_NOTHING_RUNNING);
    }
}

void RunWorker::wait()
{
    std::jthread finished;
    {
        std::lock_guard admission(m_admission_lock);
        // The thread is moved out under the lock but joined after its release, since `body` needs
        // the same lock to finish.
        finished = std::move(m_thread);
    }
    if (finished.joinable())
        finished.join();
}

void RunWorker::body(WorkerRun run)
{
    auto const& handle = run.handle;
    try {
        if (m_with.active_handle() != handle)
            throw WorkerPreconditionFailed("reserved run handle ownership is required");
        if (run.request.run_id != handle->run_id())
            throw WorkerPreconditionFailed("run request does not match reserved handle");
        // This pointer keeps the store alive for the whole coordinator run, even if `begin_run`
        // installs another one.
        auto store = m_with.events.store();
        run::RunCoordinator coordinator(m_with.lifecycle, *store, run.build.dependencies);
        coordinator.run(run.request, handle);
    } catch (...) {
        // Thread boundary: whatever escaped the coordinator ends the run here.
        auto failure = std::current_exception();
        close_report_service(run.build);
        m_with.diagnostics.packaged_write("coordinator_worker_exception", "_processing_worker", "exception",
            core::Json::object(), failure);
        // A terminal handle is already finalized, so only the steps above apply to it.
        if (!handle_terminal(handle)) {
            // The coordinator never finalized: close what the stages opened, best effort.
            if (run.build.dependencies.pipeline_close) {
                try {
                    run.build.dependencies.pipeline_close();
                } catch (...) {
                    // Best-effort finalizer step; the run fails below either way.
                }
            }
            if (run.build.release_session) {
                try {
                    run.build.release_session();
                } catch (...) {
                    // Best-effort finalizer step; the run fails below either way.
                }
            }
            finalize_failed_start(handle, failure, std::string(COORDINATOR_START_FAILED), m_with.events,
                m_with.diagnostics, m_with.active_temp_folder());
        }
    }
    m_with.events.drain();
    std::lock_guard admission(m_admission_lock);
    // After `wait` has taken this thread, `start` may launch another before this one ends; the id
    // check keeps the older worker from marking the newer one dead.
    if (m_thread_id == std::this_thread::get_id())
        m_alive = false;
}

}
