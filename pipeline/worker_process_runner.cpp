/*
 * Starts a worker as leader of its own session, waits for it by polling, and kills what is left of
 * the session afterwards. run spawns the process and calls wait_for_exit, which asks try_reap
 * every POLL_STEP; on a timeout it kills and waits in stages. The waits share the reaped flag and
 * the exit code, so a status collected in one stage is kept in the next. sweep_session finds its
 * targets through session_members, which reads the session of each process from /proc.
 */
#include "pipeline/worker_process_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tallywick::pipeline {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(10);

// Reaps the worker when it has exited; the exit code (128 + signal for a signal).
std::optional<int> try_reap(pid_t pid, bool& reaped)
{
    // After the status is collected the pid may be given to another process, so waitpid is not
    // called again.
    if (reaped)
        return std::nullopt;
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
        reaped = true;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        // A death by signal is the negated signal number: SIGKILL gives -9. Exit statuses run from
        // 0 to 255, so the two cannot be confused.
        if (WIFSIGNALED(status))
            return -WTERMSIG(status);
        return std::nullopt;
    }
    // There is no such child to wait for, for example because its status was collected elsewhere.
    // The worker counts as gone and its exit code stays unknown.
    if (done < 0 && errno == ECHILD)
        reaped = true;
    return std::nullopt;
}

bool wait_for_exit(pid_t pid, bool& reaped, std::optional<int>& code, Clock::time_point until)
{
    while (true) {
        auto got = try_reap(pid, reaped);
        if (got)
            code = got;
        if (reaped)
            return true;
        // The time is checked after the reap attempt, so even a zero timeout notices a worker that
        // has already exited.
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

// Field 6 (session) of /proc/<pid>/stat, and whether the process is a zombie.
std::optional<std::pair<pid_t, bool>> read_session(std::string const& pid_text)
{
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return std::nullopt;
    // The command name is in parentheses and may hold blanks; fields follow the last ')'.
    auto close = line.rfind(')');
    // For "1234 (my app) S 1 1234 1234", skipping the parenthesis and the blank leaves "S 1 1234
    // 1234": state, parent, group, session.
    if (close == std::string::npos || close + 2 >= line.size())
        return std::nullopt;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld %ld %ld", &state, &parent, &group, &session) != 4)
        return std::nullopt;
    return std::pair<pid_t, bool> { static_cast<pid_t>(session), state == 'Z' || state == 'X' };
}

}

std::vector<pid_t> session_members(pid_t session)
{
    std::vector<pid_t> members;
    std::error_code error;
    pid_t self = ::getpid();
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto found = read_session(name);
        // Zombies are left out because SIGKILL cannot remove them. A killed worker that run has
        // not reaped yet would otherwise keep sweep_session busy until its timeout.
        if (!found || found->first != session || found->second)
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != self)
            members.push_back(pid);
    }
    return members;
}

bool sweep_session(pid_t session, std::chrono::milliseconds timeout)
{
    // A session id stays reserved while any process carries it, so the number cannot
    // name a stranger's session.
    auto until = Clock::now() + timeout;
    // The session is scanned anew each round, since a member can start another process between the
    // scan and the kill.
    while (true) {
        auto members = session_members(session);
        if (members.empty())
            return true;
        for (pid_t member : members)
            ::kill(member, SIGKILL);
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(POLL_STEP);
    }
}

WorkerProcessRunner::WorkerProcessRunner()
    : WorkerProcessRunner(Options {})
{
}

WorkerProcessRunner::WorkerProcessRunner(Options options)
    : m_options(std::move(options))
{
}

WorkerRunResult WorkerProcessRunner::run(std::vector<std::string> const& command, std::chrono::milliseconds timeout,
    fs::path const& log_path)
{
    if (command.empty() || command.front().empty() || command.front().front() != '/')
        throw WorkerStartError("the worker command must start with an absolute program path");

    // The child carries these actions out in the order they are added: descriptor 1 must be open
    // before it is duplicated to 2, and closing from 3 upwards comes last.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = log_path.empty() ? std::string("/dev/null") : log_path.string();
    int log_flags = O_WRONLY | O_APPEND | (log_path.empty() ? 0 : O_CREAT | O_NOFOLLOW);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), log_flags, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Nothing else this process has open (connections, files of the run) reaches the
    // worker and the pages it runs.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session (and so its own process group); default signal handling and an
    // empty mask, whatever this process has.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Blocked and ignored signals are inherited across exec, so without these sets the worker
    // could start out deaf to SIGTERM. SIGKILL and SIGSTOP are taken out because their handling
    // cannot be changed.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // The pointers refer to the strings in command, which outlive the call; the list must end with
    // a null pointer.
    std::vector<char*> argv;
    for (auto const& arg : command)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(status) below.
    int status = ::posix_spawn(&pid, command.front().c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0)
        throw WorkerStartError(std::string("the worker could not be started: ") + std::strerror(status));

    bool reaped = false;
    std::optional<int> code;
    WorkerRunResult result;
    if (wait_for_exit(pid, reaped, code, Clock::now() + timeout)) {
        result.returncode = code;
    } else {
        result.timed_out = true;
        ::killpg(pid, SIGKILL);
        // As session leader the worker has a pid that is also its group id and session id, so one
        // number serves killpg and the sweep. With the default step of 1000 ms, the two sweeps and
        // three waits can add about five seconds to the timeout.
        sweep_session(pid, m_options.termination_step);
        auto step = m_options.termination_step;
        if (!wait_for_exit(pid, reaped, code, Clock::now() + step)) {
            ::kill(pid, SIGTERM);
            if (!wait_for_exit(pid, reaped, code, Clock::now() + step)) {
                ::kill(pid, SIGKILL);
                wait_for_exit(pid, reaped, code, Clock::now() + step);
            }
        }
        // After a timeout this is usually -9, but a worker that ended by itself just past the
        // limit still reports its own code.
        result.returncode = code;
    }
    // Whatever the worker left running (a browser it did not close) goes with it.
    sweep_session(pid, m_options.termination_step);
    return result;
}

}
