// run/: one run's life: the lifecycle and its states, the run state store the page
// reads, the coordinator that drives the stages, the report service and the run's
// evidence.
#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "run/report_service.h"
#include "run/run_lifecycle.h"
#include "run/run_request.h"
#include "run/run_state_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace tallywick::run {

// The archive stage's report cannot complete.
class ArchiveIncompleteError : public core::Failure {
public:
    ArchiveIncompleteError();
};

// The coordinator's own log lines at the end of a run. The application gives their
// display classes; without them the lines carry their tags only.
struct RunLogStyles {
    LogStyle completed { "完成", {} }; // "处理循环已完成。"
    LogStyle stopped { "完成", {} };   // "已完成安全停止。"
    LogStyle failed { "ERROR", {} };   // "System exception: {error}"
};

inline constexpr std::string_view RUN_DEPENDENCIES_TEXT = "RunDependencies(<process-only redacted dependencies>)";

// The run's stage actions and hooks. Lives only inside the process and is never
// serialised; its text form is fixed so the secrets it holds never reach a log.
// An empty member gets the default named beside it.
struct RunDependencies {
    std::function<MailSession(RunRequest const&)> connect;                            // required
    std::function<StageItems(MailSession const&, RunRequest const&)> scan;            // empty list
    std::function<StageItems(StageItems const&, RunRequest const&)> candidate;        // its input
    std::function<StageItems(StageItems const&, RunRequest const&)> extract;          // its input
    std::function<RunArchiveReport(StageItems const&, RunRequest const&)> archive;    // completes, 0 archived
    std::shared_ptr<ReportService> report_service;                                    // no callbacks
    std::function<bool()> cancel_requested;                                           // false
    core::Json secrets;                                                               // opaque
    std::function<void(RunState, core::Json const&)> stage_callback;                  // none
    std::function<MailSession()> finalizer_session;                                   // no session
    std::function<void()> pipeline_close;                                             // nothing
    std::function<void()> state_flush;                                                // nothing
    RunLogStyles log_styles;                                                          // tags only

    std::string text() const { return std::string(RUN_DEPENDENCIES_TEXT); }
};

std::ostream& operator<<(std::ostream& out, RunDependencies const& dependencies);

// "{user message} [{reason code}:{fingerprint}]" and its parts, for any failure.
struct SafeFailure {
    std::string reason_code;
    std::string user_message;
    std::string fingerprint;
    std::string error_text;
};
SafeFailure make_safe_failure(std::exception_ptr const& failure);

// Status line of a failed run, chosen by reason code.
std::string_view failed_status_text(std::string_view reason_code);

// Drives one admitted run through its stages to its terminal state, on the run's
// worker thread. The lifecycle and store must outlive the coordinator.
class RunCoordinator {
public:
    RunCoordinator(RunLifecycle& lifecycle, RunStateStore& store, RunDependencies dependencies);
    RunCoordinator(RunCoordinator const&) = delete;
    RunCoordinator& operator=(RunCoordinator const&) = delete;

    // Throws RunLifecycleError "a run is already active" when another run() is inside,
    // "a reserved run handle is required" / "run handle does not match request" before
    // touching anything, and whatever building the finalizer list throws.
    RunResult run(RunRequest const& request, std::shared_ptr<RunHandle> const& handle);

private:
    void enter_stage(RunHandle& handle, RunState stage, core::Json const& payload);
    bool stop_requested();

    RunLifecycle& m_lifecycle;
    RunStateStore& m_store;
    RunDependencies m_dependencies;
    std::mutex m_run_lock;
};

}
