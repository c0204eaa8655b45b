/*
 * Runs real shell commands through the runner and checks what comes back and what is left running.
 * The deadline and sweep tests work alike: the shell starts a long sleep in a process group of its
 * own and writes its pid to a file, and the test then asks the system whether that process is
 * still there.
 */
#include "pipeline/worker_process_runner.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace tallywick::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkerProcessRunner, ExitCodeAndOutputComeBack)
{
    test_support::TempDir dir;
    WorkerProcessRunner runner;
    auto result = runner.run({ "/bin/sh", "-c", "echo worker says hi; exit 3" }, 5s, dir / "worker.log");
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.returncode, 3);
    EXPECT_EQ(core::read_file(dir / "worker.log"), "worker says hi\n");
    EXPECT_EQ(fs::status(dir / "worker.log").permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);
    // A bare program name is refused even though a sh exists, and so is a path to nothing. Both
    // throw instead of returning a result.
    EXPECT_THROW(runner.run({ "sh", "-c", "true" }, 1s), WorkerStartError);
    EXPECT_THROW(runner.run({ "/nonexistent/worker" }, 1s), WorkerStartError);
}

// The worker starts a child in a process group of its own (as the browser does) and
// hangs; at the deadline both are gone.
TEST(WorkerProcessRunner, DeadlineKillsTheWholeSessionEvenOtherGroups)
{
    test_support::TempDir dir;
    fs::path pid_file = dir / "child.pid";
    WorkerProcessRunner runner;
    auto started = Clock::now();
    // With "set -m" the shell puts the background sleep into a new group whose id is the sleep's
    // own pid, so a signal to the shell's group alone would miss it.
    auto result = runner.run({ "/bin/sh", "-c", "set -m; sleep 300 & echo $! > " + pid_file.string() + "; sleep 300" }, 1500ms);
    auto took = Clock::now() - started;
    EXPECT_TRUE(result.timed_out);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 1500ms + 4s);
    pid_t child = static_cast<pid_t>(std::stol(core::read_file(pid_file)));
    // Once the process is gone getpgid returns -1, which differs from the pid.
    EXPECT_NE(::getpgid(child), child) << "the child in its own group outlived the deadline";
}

// A worker that exits and leaves a browser behind: the sweep after the exit ends it.
TEST(WorkerProcessRunner, OrphansOfAFinishedWorkerAreSwept)
{
    test_support::TempDir dir;
    fs::path pid_file = dir / "child.pid";
    WorkerProcessRunner runner;
    auto result = runner.run({ "/bin/sh", "-c", "set -m; sleep 300 & echo $! > " + pid_file.string() + "; exit 0" }, 5s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.returncode, 0);
    pid_t child = static_cast<pid_t>(std::stol(core::read_file(pid_file)));
    // Waits up to about a second, 100 times 10 ms, because a killed orphan keeps its pid until its
    // new parent has reaped it.
    for (int i = 0; i < 100 && ::getpgid(child) == child; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(::getpgid(child), child);
}

}
}
