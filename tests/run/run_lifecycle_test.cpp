/*
 * Drives a run from begin to a terminal state and checks the rules on the way. A lifecycle admits
 * one active run and returns a handle; the handle advances through ranked stages, records a
 * primary failure, runs a list of finalizer callbacks and settles as completed or failed. Any
 * recorded failure, primary or from a callback, makes the outcome failed. Tests that start several
 * runs on the fixture's lifecycle must finalize one before beginning the next, and give each a
 * fresh staging folder, because begin refuses a second active run and an existing folder.
 */
#include "run/run_lifecycle.h"

#include "core/failure.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

using namespace tallywick;
using run::RunState;

namespace {

// Carries its own reason code and user message, either of which may be empty. Thrown from a
// finalizer, it shows which of the two override the defaults derived from the callback name.
class TypedFailure : public core::Failure {
public:
    TypedFailure(std::string code, std::string message)
        : core::Failure("TypedFailure", std::move(code), std::move(message), "typed failure text")
    {
    }
};

std::exception_ptr untyped(char const* text)
{
    // Builds the exception pointer without a throw and catch; fail takes the error in this form.
    return std::make_exception_ptr(std::runtime_error(text));
}

std::function<void()> throwing(char const* text)
{
    // The closure keeps the pointer, not the characters, so the text must outlive it. String
    // literals do.
    return [text] { throw std::runtime_error(text); };
}

struct Transition {
    RunState from;
    RunState to;
    // Lets EXPECT_EQ compare whole vectors of transitions, so order and count are checked
    // together.
    bool operator==(Transition const&) const = default;
};

class RunLifecycleTest : public ::testing::Test {
protected:
    std::shared_ptr<run::RunHandle> begin(std::string const& id = "run-1")
    {
        // The id is part of the folder name, so "advance-0" and "advance-1" get separate staging
        // folders. Reusing an id within a test would fail, since finalize leaves the old folder in
        // place.
        return lifecycle.begin(id, temp / ("staging-" + id), [this](RunState from, RunState to) {
            // The observer may run on whichever thread drives the handle, and one test finalizes
            // from two threads, so the vector needs the lock.
            std::lock_guard guard(transitions_mutex);
            transitions.push_back({ from, to });
        });
    }

    // Declared before the lifecycle so that it is destroyed after it.
    test_support::TempDir temp;
    run::RunLifecycle lifecycle;
    std::mutex transitions_mutex;
    std::vector<Transition> transitions;
};

}

TEST(RunStateTexts, RoundTripAndRanks)
{
    // A rank of -1 marks a state that is not a stage. Finalizing is the odd one: neither a stage
    // nor terminal, so the two predicates are not opposites.
    struct Case {
        RunState state;
        char const* text;
        int rank;
        bool terminal;
    };
    Case const cases[] = {
        { RunState::Created, "created", 0, false },
        { RunState::Scanning, "scanning", 1, false },
        { RunState::Recovering, "recovering", 2, false },
        { RunState::Extracting, "extracting", 3, false },
        { RunState::Archiving, "archiving", 4, false },
        { RunState::Reporting, "reporting", 5, false },
        { RunState::Finalizing, "finalizing", -1, false },
        { RunState::Completed, "completed", -1, true },
        { RunState::Failed, "failed", -1, true },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(run::run_state_text(c.state), c.text);
        // The parser returns an optional, and an empty one never equals a state, so this also
        // proves that the text was recognised.
        EXPECT_EQ(run::parse_run_state(c.text), c.state);
        EXPECT_EQ(run::stage_rank(c.state), c.rank) << c.text;
        EXPECT_EQ(run::is_stage_state(c.state), c.rank >= 0) << c.text;
        EXPECT_EQ(run::is_terminal_state(c.state), c.terminal) << c.text;
    }
    // Parsing is case sensitive: "created" is a state and "Created" is not.
    EXPECT_FALSE(run::parse_run_state("Created").has_value());
}

TEST_F(RunLifecycleTest, BeginOwnsOneRunAndCreatesItsStagingFolder)
{
    EXPECT_TRUE(lifecycle.can_begin());
    // The id comes back without its surrounding blanks, and neither level of the folder path
    // exists yet, so begin has to create the parent as well.
    auto handle = lifecycle.begin("  run-1\t", temp / "nested" / "staging");
    EXPECT_EQ(handle->run_id(), "run-1");
    EXPECT_TRUE(handle->staging_dir().is_absolute());
    EXPECT_TRUE(std::filesystem::is_directory(temp / "nested" / "staging"));
    EXPECT_EQ(handle->state(), RunState::Created);
    EXPECT_FALSE(lifecycle.can_begin());
    EXPECT_EQ(lifecycle.owned_staging_count(), 1u);

    try {
        lifecycle.begin("run-2", temp / "other");
        FAIL() << "second active run was admitted";
    } catch (run::RunLifecycleError const& e) {
        EXPECT_STREQ(e.what(), "a run is already active");
    }
    // The active-run check must come before folder creation; otherwise a refused begin would leave
    // a stray folder that blocks a later begin on the same path.
    EXPECT_FALSE(std::filesystem::exists(temp / "other"));

    // An empty callback list is enough to complete a run, even one that never left created.
    // Finalizing is what frees the slot and drops ownership of the staging folder.
    EXPECT_EQ(handle->finalize({}), RunState::Completed);
    EXPECT_TRUE(lifecycle.can_begin());
    EXPECT_EQ(lifecycle.owned_staging_count(), 0u);
    // The lifecycle never removes staging data; the cleanup finalizer does.
    EXPECT_TRUE(std::filesystem::is_directory(temp / "nested" / "staging"));

    // The first handle is still alive here, so the slot depends on the run being terminal and not
    // on the handle being destroyed.
    auto next = lifecycle.begin("run-2", temp / "other");
    EXPECT_EQ(next->state(), RunState::Created);
}

TEST_F(RunLifecycleTest, BeginRefusalsLeaveNothingOwned)
{
    // Begin accepts a folder only if it creates it itself, so data already there cannot be taken
    // for this run's staging data.
    std::filesystem::create_directories(temp / "exists");
    try {
        lifecycle.begin("run-1", temp / "exists");
        FAIL() << "an existing staging folder was accepted";
    } catch (run::RunLifecycleError const&) {
    }
    EXPECT_TRUE(lifecycle.can_begin());
    EXPECT_EQ(lifecycle.owned_staging_count(), 0u);

    // Ids are trimmed before the check, so blanks, tabs and newlines count as empty. The error
    // type is InvalidArgument here, not RunLifecycleError.
    for (char const* id : { "", "   ", "\n\t" }) {
        try {
            lifecycle.begin(id, temp / "blank");
            FAIL() << "blank run id accepted";
        } catch (core::InvalidArgument const& e) {
            EXPECT_STREQ(e.what(), "run_id is required");
        }
    }
    // The id is checked before the disk is touched.
    EXPECT_FALSE(std::filesystem::exists(temp / "blank"));

    // A parent that is a file makes creation fail: still nothing owned.
    {
        std::FILE* f = std::fopen((temp / "plainfile").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_THROW(lifecycle.begin("run-1", temp / "plainfile" / "staging"), run::RunLifecycleError);
    EXPECT_TRUE(lifecycle.can_begin());
    EXPECT_EQ(lifecycle.owned_staging_count(), 0u);
}

TEST_F(RunLifecycleTest, AdvanceRules)
{
    struct Case {
        std::vector<RunState> path; // applied first, each must succeed
        // Calls fail after the path, which puts the run in finalizing before the advance is tried.
        bool failed_first;
        RunState target;
        char const* error; // nullptr: allowed
    };
    // Moves are judged by rank. Created (0) to reporting (5) skips stages and is allowed, scanning
    // to scanning is an allowed repeat, and extracting (3) to scanning (1) is refused. Targets
    // without a rank are refused whatever the current state, and a run in finalizing refuses even
    // a later stage.
    Case const cases[] = {
        { {}, false, RunState::Scanning, nullptr },
        { {}, false, RunState::Reporting, nullptr }, // skipping stages
        { { RunState::Scanning }, false, RunState::Scanning, nullptr },
        { { RunState::Extracting }, false, RunState::Scanning, "cannot move run backward from extracting to scanning" },
        { {}, false, RunState::Finalizing, "advance requires a stage state, got finalizing" },
        { {}, false, RunState::Completed, "advance requires a stage state, got completed" },
        { {}, false, RunState::Failed, "advance requires a stage state, got failed" },
        { { RunState::Scanning }, true, RunState::Archiving, "cannot advance terminal/finalizing run from finalizing" },
    };
    int n = 0;
    for (auto const& c : cases) {
        auto handle = begin("advance-" + std::to_string(n++));
        for (auto step : c.path)
            handle->advance(step);
        if (c.failed_first)
            handle->fail(untyped("x"));
        // A refused advance must leave the state as it was, so the state is kept for comparison.
        RunState before = handle->state();
        if (c.error) {
            try {
                handle->advance(c.target);
                // Records the failure without leaving the test, so the run is still finalized
                // below and the remaining cases get their turn.
                ADD_FAILURE() << "advance to " << run::run_state_text(c.target) << " was allowed";
            } catch (run::RunLifecycleError const& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(handle->state(), before);
        } else {
            EXPECT_EQ(handle->advance(c.target), c.target);
            EXPECT_EQ(handle->state(), c.target);
        }
        // Frees the single slot; without it the next begin would be refused as a second active
        // run.
        handle->finalize({});
    }

    // Reaches the same refusal from a terminal state. The message names the current state, so it
    // now ends in completed.
    auto handle = begin("terminal");
    handle->finalize({});
    try {
        handle->advance(RunState::Reporting);
        FAIL();
    } catch (run::RunLifecycleError const& e) {
        EXPECT_STREQ(e.what(), "cannot advance terminal/finalizing run from completed");
    }
}

TEST_F(RunLifecycleTest, TransitionsAreNotifiedOnlyOnChangeAndObserverFailuresAreSwallowed)
{
    auto handle = begin();
    handle->advance(RunState::Scanning);
    handle->advance(RunState::Scanning);
    handle->advance(RunState::Archiving);
    handle->fail(untyped("x"));
    handle->fail(untyped("y"));
    EXPECT_EQ(handle->finalize({}), RunState::Failed);
    // Six calls give four transitions. The repeated advance to scanning and the second fail change
    // no state and are not reported. The first fail already moved the run to finalizing, so
    // finalize adds just the last step.
    std::vector<Transition> expected {
        { RunState::Created, RunState::Scanning },
        { RunState::Scanning, RunState::Archiving },
        { RunState::Archiving, RunState::Finalizing },
        { RunState::Finalizing, RunState::Failed },
    };
    EXPECT_EQ(transitions, expected);

    // Begins directly instead of through the fixture helper, because it needs an observer that
    // throws. The state changes and the release of the slot must go through regardless.
    auto other = lifecycle.begin("noisy", temp / "noisy", [](RunState, RunState) { throw std::runtime_error("observer"); });
    EXPECT_EQ(other->advance(RunState::Scanning), RunState::Scanning);
    EXPECT_EQ(other->finalize({}), RunState::Completed);
    EXPECT_TRUE(lifecycle.can_begin());
}

TEST_F(RunLifecycleTest, FirstFailureWinsAndTerminalRunsIgnoreFail)
{
    auto handle = begin();
    // The reason code is normalised to upper case with underscores: "imap login failed" is stored
    // as IMAP_LOGIN_FAILED. The user message is kept as given.
    EXPECT_EQ(handle->fail(untyped("first"), "imap login failed", "邮箱登录失败。"), RunState::Finalizing);
    // Returns finalizing like the first call, but the stored failure keeps the first call's code,
    // message and fingerprint.
    EXPECT_EQ(handle->fail(untyped("second"), "OTHER", "别的。"), RunState::Finalizing);
    auto snapshot = handle->snapshot();
    ASSERT_TRUE(snapshot.primary_failure);
    EXPECT_EQ(snapshot.primary_failure->reason_code, "IMAP_LOGIN_FAILED");
    EXPECT_EQ(snapshot.primary_failure->user_message, "邮箱登录失败。");
    EXPECT_EQ(snapshot.primary_failure->exception_type, "RuntimeError");
    // SHA-256("first")
    EXPECT_EQ(snapshot.primary_failure->fingerprint, "a7937b64b8ca");
    // Empty because this failure came through fail and not from a finalizer callback.
    EXPECT_EQ(snapshot.primary_failure->callback, "");
    EXPECT_EQ(handle->finalize({}), RunState::Failed);

    auto clean = begin("clean");
    EXPECT_EQ(clean->finalize({}), RunState::Completed);
    // A terminal outcome is final: fail returns the existing state and records nothing.
    EXPECT_EQ(clean->fail(untyped("late")), RunState::Completed);
    EXPECT_FALSE(clean->snapshot().primary_failure.has_value());
    EXPECT_EQ(clean->error(), "");
}

TEST_F(RunLifecycleTest, ErrorTextWithTwoFailedFinalizers)
{
    auto handle = begin();
    handle->fail(untyped("stage broke"));
    std::vector<std::string> ran;
    // The second and third callbacks throw, the last one a plain int that is no std::exception.
    // Each callback must still run in list order, so one failed step cannot keep later ones from
    // running.
    std::vector<run::FinalizerCallback> callbacks {
        { "report", [&] { ran.push_back("report"); } },
        { "disconnect", [&] { ran.push_back("disconnect"); throw std::runtime_error("socket"); } },
        { "cleanup", [&] { ran.push_back("cleanup"); throw 42; } },
    };
    EXPECT_EQ(handle->finalize(callbacks), RunState::Failed);
    EXPECT_EQ(ran, (std::vector<std::string> { "report", "disconnect", "cleanup" }));
    // The primary failure comes first, with the default message and RUN_FAILED because fail got
    // neither. The finalizer failures follow after a separator, joined by a comma in the order
    // they happened.
    EXPECT_EQ(handle->error(),
        "运行失败，请重试。 [RUN_FAILED]；收尾异常：邮箱连接关闭失败。 [FINALIZER_DISCONNECT_FAILED], "
        "临时文件清理失败。 [FINALIZER_CLEANUP_FAILED]");
    auto snapshot = handle->snapshot();
    ASSERT_EQ(snapshot.finalizer_failures.size(), 2u);
    EXPECT_EQ(snapshot.finalizer_failures[0].callback, "disconnect");
    EXPECT_EQ(snapshot.finalizer_failures[1].callback, "cleanup");
    EXPECT_EQ(snapshot.finalizer_failures[1].exception_type, "UnknownException");
}

TEST_F(RunLifecycleTest, FinalizerFailuresAreRecordedBySafeName)
{
    // Pairs a callback name and what it throws with the recorded name, code and message.
    struct Case {
        char const* name;
        std::function<void()> action;
        char const* callback;
        char const* code;
        char const* message;
    };
    // The recorded name is lower case with separators as underscores and outer punctuation
    // dropped: "Report Step!" becomes report_step, giving FINALIZER_REPORT_STEP_FAILED. An empty
    // name becomes callback. A typed failure's code and message each win if not empty, and each
    // falls back on its own: an empty code with a message keeps the message and takes the code
    // from the name.
    Case const cases[] = {
        { "Report Step!", throwing("x"), "report_step", "FINALIZER_REPORT_STEP_FAILED", "运行收尾步骤失败。" },
        { "report", throwing("x"), "report", "FINALIZER_REPORT_FAILED", "运行报告收尾失败。" },
        { "", throwing("x"), "callback", "FINALIZER_CALLBACK_FAILED", "运行收尾步骤失败。" },
        { "cleanup", [] { throw TypedFailure("archive incomplete", "自带的消息。"); }, "cleanup", "ARCHIVE_INCOMPLETE",
            "自带的消息。" },
        { "cleanup", [] { throw TypedFailure("", "只有消息。"); }, "cleanup", "FINALIZER_CLEANUP_FAILED", "只有消息。" },
        { "disconnect", [] { throw TypedFailure("MAIL_CLOSE", ""); }, "disconnect", "MAIL_CLOSE", "邮箱连接关闭失败。" },
    };
    int n = 0;
    for (auto const& c : cases) {
        auto handle = begin("named-" + std::to_string(n++));
        EXPECT_EQ(handle->finalize({ { c.name, c.action } }), RunState::Failed) << c.name;
        auto failures = handle->snapshot().finalizer_failures;
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].callback, c.callback);
        EXPECT_EQ(failures[0].reason_code, c.code);
        EXPECT_EQ(failures[0].user_message, c.message);
        // A callback failure alone makes the run failed, yet it is not promoted to primary
        // failure.
        EXPECT_FALSE(handle->snapshot().primary_failure);
    }
}

TEST_F(RunLifecycleTest, ActionsMayFailOrReadTheHandleWhileFinalizing)
{
    auto handle = begin();
    RunState seen = RunState::Created;
    // Both actions call back into the handle, so finalize must not run them under a lock that
    // would block those calls on the same thread.
    std::vector<run::FinalizerCallback> callbacks {
        { "probe", [&] { seen = handle->state(); } },
        { "late_fail", [&] { handle->fail(untyped("late")); } },
    };
    // No action threw, yet the run fails: the outcome is decided after the list has run, so a
    // failure reported by an action still counts.
    EXPECT_EQ(handle->finalize(callbacks), RunState::Failed);
    EXPECT_EQ(seen, RunState::Finalizing);
    EXPECT_TRUE(handle->snapshot().primary_failure);
    // A failure passed to fail inside an action is stored as the primary failure, not as a failure
    // of that callback.
    EXPECT_TRUE(handle->snapshot().finalizer_failures.empty());
    // A terminal handle runs nothing again.
    int again = 0;
    EXPECT_EQ(handle->finalize({ { "again", [&] { ++again; } } }), RunState::Failed);
    EXPECT_EQ(again, 0);
}

TEST_F(RunLifecycleTest, ConcurrentFinalizeRunsTheListOnceAndBothSeeTheTerminalState)
{
    auto handle = begin();
    std::mutex m;
    std::condition_variable cv;
    // This flag and the next are read and written under the mutex. The first tells the test that
    // the action is running; the second lets the action end.
    bool in_action = false;
    bool release = false;
    std::atomic<int> first_runs { 0 };
    std::atomic<int> second_runs { 0 };

    auto first = std::async(std::launch::async, [&] {
        return handle->finalize({ { "cleanup", [&] {
                                       ++first_runs;
                                       std::unique_lock lock(m);
                                       in_action = true;
                                       cv.notify_all();
                                       // Holds the first finalize open while the second caller
                                       // arrives. The predicate covers a release that is set
                                       // before the wait begins.
                                       cv.wait(lock, [&] { return release; });
                                       // Makes the shared result failed. A second caller that ran
                                       // its own harmless list would get completed, so the two
                                       // outcomes can be told apart.
                                       throw std::runtime_error("cleanup");
                                   } } });
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_action; }));
    }
    std::atomic<bool> second_started { false };
    auto second = std::async(std::launch::async, [&] {
        second_started = true;
        return handle->finalize({ { "other", [&] { ++second_runs; } } });
    });
    // The flag shows that the second thread is running, not that it is already inside finalize.
    // The check below holds in both cases.
    while (!second_started)
        std::this_thread::yield();
    // The second caller cannot finish while the first list is still running.
    EXPECT_NE(second.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    {
        // Set under the mutex so that the change cannot fall between the action's predicate check
        // and its sleep, which would lose the wake-up.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get(), RunState::Failed);
    EXPECT_EQ(second.get(), RunState::Failed);
    EXPECT_EQ(first_runs, 1);
    // The second caller's list is dropped, not queued: it waits for the first and shares its
    // result.
    EXPECT_EQ(second_runs, 0);
}

TEST_F(RunLifecycleTest, HandleOutlivingItsLifecycleStillFinalizes)
{
    std::shared_ptr<run::RunHandle> handle;
    {
        // Destroyed at the end of the block with its run still active, so finalize has to work
        // without the lifecycle object that created the handle.
        run::RunLifecycle local;
        handle = local.begin("orphan", temp / "orphan");
    }
    EXPECT_EQ(handle->finalize({}), RunState::Completed);
}
