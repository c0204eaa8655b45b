#pragma once

#include "app/stage_actions.h"
#include "core/json.h"
#include "run/run_request.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tallywick::run {
class RunHandle;
class RunLifecycle;
}

namespace tallywick::app {

class Diagnostics;
class RunStateEvents;

inline constexpr std::string_view WORKER_START_FAILED = "WORKER_START_FAILED";
inline constexpr std::string_view COORDINATOR_START_FAILED = "COORDINATOR_START_FAILED";

// An admitted run, ready for the worker thread.
struct WorkerRun {
    run::RunRequest request;
    std::shared_ptr<run::RunHandle> handle;
    RunBuild build;
};

// Fails and finalizes a reserved handle whose run never reached the coordinator (or
// whose coordinator failed before finalizing): the handle fails with the reason code
// and the failure's own user message, the store shows "finalizing" at 99, the
// handle's "report" (truth-audit wait) and "cleanup" steps run, and the store ends
// "failed", "启动失败", with the handle's error text and one "System exception" line.
// Nothing when the handle is missing or already terminal.
void finalize_failed_start(std::shared_ptr<run::RunHandle> const& handle, std::exception_ptr failure,
    std::string const& reason_code, RunStateEvents& events, Diagnostics& diagnostics,
    std::filesystem::path const& temp_folder);

// Closes the report service of a built run, best effort.
void close_report_service(RunBuild const& build);

// The one worker thread ("TallywickWorker") that runs the coordinator of an admitted
// run, and its fallback when the coordinator never finalized. The admission lock
// lives here: it serialises admission, this thread's field and the handle hand-over.
class RunWorker {
public:
    // Starts a named thread (core::start_named_thread); the worker's own, so that a
    // system out of threads can be shown.
    using ThreadStarter = std::function<std::jthread(std::string name, std::function<void()> body)>;

    struct Collaborators {
        run::RunLifecycle& lifecycle;
        RunStateEvents& events;
        Diagnostics& diagnostics;
        // The session's active handle: the worker runs only the handle it names.
        std::function<std::shared_ptr<run::RunHandle>()> active_handle;
        std::function<std::filesystem::path()> active_temp_folder;
        ThreadStarter start_thread; // empty: core::start_named_thread
    };

    explicit RunWorker(Collaborators collaborators);
    // Asks a live run to stop at its next check, then waits for it to end.
    ~RunWorker();
    RunWorker(RunWorker const&) = delete;
    RunWorker& operator=(RunWorker const&) = delete;

    std::recursive_mutex& admission_lock() { return m_admission_lock; }

    // Starts the thread; called under the admission lock. When the thread cannot
    // start, the failure reaches the caller and the worker is not alive.
    void start(WorkerRun run);
    bool alive() const { return m_alive.load(); }
    // The stop command (`stop_processing`'s answer): refused while the run finalizes
    // or when none is running; otherwise the stop flag is set once, with its status
    // text and log line, and the change is flushed.
    core::Json request_stop();
    // Waits for the current thread to end (shutdown, tests).
    void wait();

private:
    void body(WorkerRun run);

    Collaborators m_with;
    std::recursive_mutex m_admission_lock;
    std::mutex m_stop_lock; // a stop is checked and set as one step
    std::jthread m_thread;
    std::atomic<bool> m_alive { false };
    std::thread::id m_thread_id;
};

}
