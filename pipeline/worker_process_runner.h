#pragma once

#include "core/failure.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs one recovery worker process under a hard deadline. The worker leads its own
// session, so everything it starts (the browser leads a process group of its own
// inside that session) can be found and killed: at the deadline the worker's group
// is killed and every process still in its session is swept, and after a normal
// exit the session is swept too, so no browser outlives its job.
namespace tallywick::pipeline {

class WorkerStartError : public core::Failure {
public:
    explicit WorkerStartError(std::string text)
        : core::Failure("WorkerStartError", "", "", std::move(text))
    {
    }
};

struct WorkerRunResult {
    bool timed_out { false };
    std::optional<int> returncode; // none when unknown
};

class WorkerProcessRunner {
public:
    struct Options {
        std::chrono::milliseconds termination_step { 1000 };
    };

    WorkerProcessRunner();
    explicit WorkerProcessRunner(Options options);
    virtual ~WorkerProcessRunner() = default;

    // Starts command[0] with the argument vector (no shell, no PATH search) and waits
    // at most `timeout`. Throws WorkerStartError when the process cannot be started.
    // Returns only once no process of the worker's session is left. Standard output
    // and error go to log_path (created owner-only, appended), else /dev/null.
    virtual WorkerRunResult run(std::vector<std::string> const& command, std::chrono::milliseconds timeout,
        std::filesystem::path const& log_path = {});

    Options const& options() const { return m_options; }

private:
    Options m_options;
};

// Processes (other than the caller) whose session id is `session`, read from /proc.
std::vector<pid_t> session_members(pid_t session);

// SIGKILLs every member of the session until none is left or `timeout` passed;
// true when none is left.
bool sweep_session(pid_t session, std::chrono::milliseconds timeout);

}
