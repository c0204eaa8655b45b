#pragma once

#include "core/failure.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallywick::run {

// Stage states in rank order, then finalizing and the two terminal states.
enum class RunState {
    Created,
    Scanning,
    Recovering,
    Extracting,
    Archiving,
    Reporting,
    Finalizing,
    Completed,
    Failed,
};

// "created", "scanning", ... : the texts other parts compare and store.
std::string_view run_state_text(RunState state);
std::optional<RunState> parse_run_state(std::string_view text);
bool is_stage_state(RunState state);
bool is_terminal_state(RunState state);
// Rank 0-5 of a stage state; -1 for the others.
int stage_rank(RunState state);

// Failures of begin/advance and of run preconditions: programming errors of the
// caller, never run failures (no reason code).
class RunLifecycleError : public core::Failure {
public:
    explicit RunLifecycleError(std::string text)
        : core::Failure("RunLifecycleError", "", "", std::move(text))
    {
    }
};

inline constexpr std::string_view DEFAULT_RUN_REASON_CODE = "RUN_FAILED";
inline constexpr std::string_view DEFAULT_RUN_USER_MESSAGE = "运行失败，请重试。";

// One recorded failure. `fingerprint` is the first 12 hex digits of the SHA-256 of the
// failure's message text; `callback` is the finalizer's safe name (empty for the
// primary failure).
struct FailureDetail {
    std::string reason_code { DEFAULT_RUN_REASON_CODE };
    std::string user_message { DEFAULT_RUN_USER_MESSAGE };
    std::string exception_type;
    std::string fingerprint;
    std::string callback;

    bool operator==(FailureDetail const&) const = default;
};

// Consistent copy of a handle's state.
struct RunSnapshot {
    std::string run_id;
    std::filesystem::path staging_dir;
    RunState state { RunState::Created };
    std::optional<FailureDetail> primary_failure;
    std::vector<FailureDetail> finalizer_failures;
};

// One named finalizer action; an empty name counts as "callback".
struct FinalizerCallback {
    std::string name;
    std::function<void()> action;
};

// The message recorded for a failed finalizer whose failure carries none of its own.
std::string finalizer_default_message(std::string_view safe_finalizer_name);

using TransitionObserver = std::function<void(RunState previous, RunState next)>;

class RunLifecycle;
struct RunRegistry;

// One reserved run. Shared by the worker, the frontend's threads and finalizer threads;
// every field is read and written under the handle's own lock, while actions and the
// observer run outside it.
class RunHandle {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    RunHandle(Passkey, std::weak_ptr<RunRegistry> registry, std::string run_id,
        std::filesystem::path staging_dir, TransitionObserver observer);
    RunHandle(RunHandle const&) = delete;
    RunHandle& operator=(RunHandle const&) = delete;

    std::string const& run_id() const { return m_run_id; }
    std::filesystem::path const& staging_dir() const { return m_staging_dir; }

    RunState state() const;
    RunSnapshot snapshot() const;

    // The frontend's error text: "{message} [{CODE}]" of the primary failure and
    // "收尾异常：" with the finalizer failures joined by ", ", both joined by "；".
    std::string error() const;

    // Moves forward through the stage states (equal rank allowed); throws
    // RunLifecycleError on a terminal/finalizing run, a non-stage target or a step back.
    RunState advance(RunState target);

    // Records the first failure (never replaced) and enters finalizing; on a terminal
    // run nothing changes. Does not run finalizers.
    RunState fail(std::exception_ptr failure, std::string_view reason_code = DEFAULT_RUN_REASON_CODE,
        std::string_view user_message = DEFAULT_RUN_USER_MESSAGE);

    // Runs every callback once, in order, even after failures; a concurrent caller waits
    // for the first one and gets the same terminal state. Never throws for the run's
    // own failures.
    RunState finalize(std::vector<FinalizerCallback> const& callbacks);

private:
    friend class RunLifecycle;
    void notify(RunState previous, RunState next) const;
    void release();

    std::weak_ptr<RunRegistry> m_registry;
    std::string m_run_id;
    std::filesystem::path m_staging_dir;
    TransitionObserver m_observer;

    mutable std::recursive_mutex m_lock;
    RunState m_state { RunState::Created };
    std::optional<FailureDetail> m_primary_failure;
    std::vector<FailureDetail> m_finalizer_failures;
    bool m_finalization_started { false };

    // One-shot finalized signal.
    mutable std::mutex m_finalized_mutex;
    std::condition_variable m_finalized_cv;
    bool m_finalized { false };
};

// The process-wide registry: at most one active run, no two runs on one staging folder.
class RunLifecycle {
public:
    RunLifecycle();
    ~RunLifecycle();
    RunLifecycle(RunLifecycle const&) = delete;
    RunLifecycle& operator=(RunLifecycle const&) = delete;

    bool can_begin() const;
    size_t owned_staging_count() const;

    // Reserves a run: trims the identifier (core::InvalidArgument "run_id is required"
    // when empty), refuses while a run is active ("a run is already active") or when the
    // identifier or the case-folded resolved staging path is owned ("staging directory is
    // already owned"), and creates the staging folder, which must not exist yet.
    std::shared_ptr<RunHandle> begin(std::string_view run_id, std::filesystem::path const& staging_dir,
        TransitionObserver on_transition = {});

private:
    std::shared_ptr<RunRegistry> m_registry;
};

}
