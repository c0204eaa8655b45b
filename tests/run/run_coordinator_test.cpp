/*
 * Drives a coordinator through whole runs and compares what four witnesses saw: the returned
 * result, the lifecycle transitions, the recorded stage calls and the state store. The fixture
 * reserves a run handle, resets the store to the same run id and builds a set of stages that all
 * succeed; a test then swaps one dependency for a failing, empty or blocking one and runs it. The
 * recording callbacks share one mutex with the vectors they fill. Handle, request and store must
 * carry the same run id, so a test that runs more than once reserves a new handle and resets the
 * store each time.
 */
#include "run/run_coordinator.h"

#include "core/failure.h"
#include "core/json.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <sstream>
#include <stdexcept>

using namespace tallywick;
using core::Json;
using run::RunState;

namespace {

// A typed failure whose code and message are expected to reach the user. The last argument is a
// detail text that appears in none of the expected results, so a leak of it into the error text
// would break the comparisons.
class StageFailure : public core::Failure {
public:
    StageFailure(std::string code, std::string message)
        : core::Failure("StageFailure", std::move(code), std::move(message), "stage failure detail")
    {
    }
};

// Thrown as the text of a plain exception. The failure table searches the published states for a
// part of it, so the marker in that search must stay a substring of this value.
std::string const SECRET_TEXT = "token=sk-very-secret-1234";

// Holds everything a run writes to, so that assertions can read it after the coordinator is gone.
// The callbacks capture this, which means no run may outlive the test body.
class RunCoordinatorTest : public ::testing::Test {
protected:
    // Reserves the handle and prepares the store under one run id, since the coordinator refuses a
    // handle whose id differs from the request.
    void SetUp() override
    {
        request.run_id = "run-1";
        request.save_path = (temp / "out").string();
        // Only the target of a transition is kept, so the recorded list starts with the first
        // state entered and Created does not appear in it.
        handle = lifecycle.begin("run-1", temp / "staging", [this](RunState, RunState to) {
            std::lock_guard guard(mutex);
            states.push_back(to);
        });
        store.reset("run-1", "正在准备运行...", run::StoreRunState::Running, 5);
        // The sink is installed after the reset, so the preparing text is not among the published
        // states and the first status expected below is the coordinator's own.
        store.set_state_sink([this](Json const& state) {
            std::lock_guard guard(mutex);
            // The whole state is kept as text, which lets a test search every field at once for
            // something that must not be there.
            published.push_back(core::dump_json(state, -1));
        });
    }

    // Two messages, three candidates, everything completes; each call is recorded.
    run::RunDependencies dependencies()
    {
        run::RunDependencies deps;
        // Two styles share one log type on purpose: a completed run is expected to use the first
        // colour and a cancelled run the second, so their order matters.
        deps.log_styles = { { "完成", "text-emerald-400" }, { "完成", "text-amber-600" }, { "ERROR", "text-error" } };
        deps.connect = [this](run::RunRequest const&) {
            record("connect");
            // The session must hold a std::string exactly. The later any_cast to std::string would
            // throw if a character pointer were stored here.
            return run::MailSession(std::string("session-1"));
        };
        deps.scan = [this](run::MailSession const& session, run::RunRequest const&) {
            record("scan:" + std::any_cast<std::string>(session));
            return run::to_stage_items(std::vector<int> { 1, 2 });
        };
        // Turns messages 1 and 2 into candidates 1, 2 and 3, so the email count (2) and the
        // candidate count (3) differ and a mix-up of the two would show. It indexes two messages,
        // so a test that scans fewer must not reach this stage.
        deps.candidate = [this](run::StageItems const& messages, run::RunRequest const&) {
            record("candidate");
            auto ids = run::from_stage_items<int>(messages);
            return run::to_stage_items(std::vector<int> { ids[0], ids[1], 3 });
        };
        deps.extract = [this](run::StageItems const& candidates, run::RunRequest const&) {
            record("extract");
            return candidates;
        };
        // Reports a complete archive with as many files as outcomes came in, here 3. The leading
        // flag is the one a test sets to false to get an incomplete archive.
        deps.archive = [this](run::StageItems const& outcomes, run::RunRequest const&) {
            record("archive");
            return run::RunArchiveReport { true, static_cast<int64_t>(outcomes.size()), {} };
        };
        deps.pipeline_close = [this] { record("pipeline_close"); };
        deps.report_service = std::make_shared<run::ReportService>(run::ReportServiceConfig {
            .report = [this](run::RunFinalizationContext const& context, run::RunResult const&) {
                // Recording has to come before the lock below: record() takes the same mutex,
                // which is not recursive, so calling it with the lock held would deadlock.
                record("report");
                std::lock_guard guard(mutex);
                seen_context = context;
            },
            .disconnect = [this](run::RunFinalizationContext const&, run::MailSession const& session) {
                record("disconnect:" + std::any_cast<std::string>(session));
            },
            .cleanup = [this](run::RunFinalizationContext const&) { record("cleanup"); },
            .time_bound_seconds = 30.0,
        });
        return deps;
    }

    // Takes the mutex itself and must therefore be called without it.
    void record(std::string what)
    {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(what));
    }

    // Builds a coordinator for a single run and drops it afterwards; lifecycle, store and handle
    // stay in the fixture for the assertions. The dependencies are moved in, so a test makes its
    // changes to them first.
    run::RunResult run_with(run::RunDependencies deps)
    {
        run::RunCoordinator coordinator(lifecycle, store, std::move(deps));
        return coordinator.run(request, handle);
    }

    test_support::TempDir temp;
    run::RunLifecycle lifecycle;
    run::RunStateStore store;
    run::RunRequest request;
    std::shared_ptr<run::RunHandle> handle;

    std::mutex mutex;
    std::vector<RunState> states;
    std::vector<std::string> calls;
    std::vector<std::string> published;
    // Stays empty until the report step has run, so a value here also proves that the step was
    // reached.
    std::optional<run::RunFinalizationContext> seen_context;
};

}

TEST_F(RunCoordinatorTest, NormalRunPassesEveryStageAndCompletes)
{
    auto deps = dependencies();
    std::vector<std::pair<RunState, Json>> stages;
    // Notes the stage first and then throws every time. All five entries expected below can only
    // be there if the coordinator swallows the exception and goes on.
    deps.stage_callback = [&](RunState stage, Json const& payload) {
        stages.emplace_back(stage, payload);
        throw std::runtime_error("observer failures never change the run");
    };
    auto result = run_with(std::move(deps));

    EXPECT_EQ(result.state, RunState::Completed);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.email_count, 2);
    EXPECT_EQ(result.candidate_count, 3);
    EXPECT_EQ(result.outcome_count, 3);
    ASSERT_TRUE(result.archive_report);
    EXPECT_EQ(result.archive_report->archived_count, 3);
    // Success leaves the result's reason empty, while the store's terminal reason, checked further
    // down, reads COMPLETED.
    EXPECT_EQ(result.reason_code, "");

    EXPECT_EQ(states,
        (std::vector<RunState> { RunState::Scanning, RunState::Recovering, RunState::Extracting, RunState::Archiving,
            RunState::Reporting, RunState::Finalizing, RunState::Completed }));
    // The order is the contract: the pipeline closes before the report, the report comes before
    // the disconnect, and clean-up runs last. The session name shows that the scan and the
    // disconnect got the session that connect returned.
    EXPECT_EQ(calls,
        (std::vector<std::string> { "connect", "scan:session-1", "candidate", "extract", "archive", "pipeline_close",
            "report", "disconnect:session-1", "cleanup" }));
    // Each payload carries the count produced by the stage before it: Recovering gets the 2
    // scanned emails, Extracting the 3 candidates, Archiving the 3 outcomes. Finalizing and
    // Completed are transitions of the lifecycle but are not passed to this callback.
    std::vector<std::pair<RunState, Json>> expected_stages {
        { RunState::Scanning, Json::object() },
        { RunState::Recovering, Json { { "emails", 2 } } },
        { RunState::Extracting, Json { { "candidates", 3 } } },
        { RunState::Archiving, Json { { "outcomes", 3 } } },
        { RunState::Reporting, Json::object() },
    };
    EXPECT_EQ(stages, expected_stages);

    auto state = store.snapshot();
    EXPECT_EQ(state["run_state"], "completed");
    EXPECT_EQ(state["status_text"], "处理完成");
    EXPECT_EQ(state["progress"], 100);
    EXPECT_EQ(state["stats"]["emails"], 2);
    EXPECT_EQ(store.terminal_reason(), "COMPLETED");
    auto last = state["logs"].back();
    EXPECT_EQ(last["type"], "完成");
    EXPECT_EQ(last["color"], "text-emerald-400");
    EXPECT_EQ(last["msg"], "处理循环已完成。");

    // The store saw the stage statuses in order.
    std::vector<std::string> statuses;
    // Folds neighbouring repeats, because several published states may share one status text: A,
    // A, B becomes A, B. A status that came back later would still show as a second entry.
    for (auto const& text : published) {
        auto status = core::parse_json(text)["status_text"].get<std::string>();
        if (statuses.empty() || statuses.back() != status)
            statuses.push_back(status);
    }
    EXPECT_EQ(statuses,
        (std::vector<std::string> { "正在初始化任务...", "正在扫描邮件...", "正在提取候选文档...", "正在识别发票...",
            "正在归档发票...", "正在生成运行报告...", "正在收尾...", "处理完成" }));

    ASSERT_TRUE(seen_context);
    EXPECT_EQ(seen_context->run_id, "run-1");
    EXPECT_EQ(seen_context->staging_dir, handle->staging_dir());
    EXPECT_TRUE(seen_context->output_dir.is_absolute());
    // The fixture's request names no run root, and the output folder is then expected to take its
    // place.
    EXPECT_EQ(seen_context->run_root, seen_context->output_dir);
    EXPECT_EQ(seen_context->started_at_utc.back(), 'Z');
    // The start time travels as decimal text, so the check is that it parses as a number; its
    // value depends on the machine's clock.
    EXPECT_NO_THROW(std::stod(seen_context->started_monotonic_seconds));
}

// An empty scan is a success, not a failure: the run goes from Scanning straight to Reporting, and
// the candidate, extract and archive stages are not called.
TEST_F(RunCoordinatorTest, NoMatchingMailSkipsToReporting)
{
    auto deps = dependencies();
    deps.scan = [](run::MailSession const&, run::RunRequest const&) { return run::StageItems {}; };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Completed);
    EXPECT_EQ(states,
        (std::vector<RunState> { RunState::Scanning, RunState::Reporting, RunState::Finalizing, RunState::Completed }));
    // The scan is missing from this list only because the replaced lambda does not record itself.
    EXPECT_EQ(calls, (std::vector<std::string> { "connect", "pipeline_close", "report", "disconnect:session-1", "cleanup" }));
    auto state = store.snapshot();
    EXPECT_EQ(state["status_text"], "处理完成");
    // Compares the whole object, so the counters must be present as zeros and no further key may
    // appear.
    EXPECT_EQ(state["stats"], (Json { { "emails", 0 }, { "invoices", 0 }, { "errors", 0 } }));
}

TEST_F(RunCoordinatorTest, StopSeenRightAfterConnectSkipsTheScan)
{
    auto deps = dependencies();
    // Answers false until connect has recorded itself and true from then on, which places the stop
    // exactly between connect and scan. The lock is needed because the call list is shared.
    deps.cancel_requested = [this] {
        std::lock_guard guard(mutex);
        return !calls.empty();
    };
    auto result = run_with(std::move(deps));
    // A stop the user asked for ends as Completed with the cancelled flag set; only the reason,
    // the status text and the log colour tell it from a normal end.
    EXPECT_EQ(result.state, RunState::Completed);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(calls, (std::vector<std::string> { "connect", "pipeline_close", "report", "disconnect:session-1", "cleanup" }));
    EXPECT_EQ(states,
        (std::vector<RunState> { RunState::Scanning, RunState::Reporting, RunState::Finalizing, RunState::Completed }));
    auto state = store.snapshot();
    EXPECT_EQ(state["status_text"], "已安全停止");
    EXPECT_EQ(state["run_state"], "completed");
    EXPECT_EQ(store.terminal_reason(), "CANCELLED");
    auto last = state["logs"].back();
    EXPECT_EQ(last["type"], "完成");
    EXPECT_EQ(last["color"], "text-amber-600");
    EXPECT_EQ(last["msg"], "已完成安全停止。");
}

TEST_F(RunCoordinatorTest, FailingStopQueryCountsAsAStop)
{
    auto deps = dependencies();
    // A stop query that throws is taken as a yes, so a run whose flag can't be read ends early
    // instead of going on without a way to stop it.
    deps.cancel_requested = []() -> bool { throw std::runtime_error("flag unreadable"); };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Completed);
    EXPECT_TRUE(result.cancelled);
    // The query is asked before connecting, so Scanning is never entered and the first transition
    // is Reporting.
    EXPECT_EQ(states, (std::vector<RunState> { RunState::Reporting, RunState::Finalizing, RunState::Completed }));
    // Nothing connected, so there is no disconnect step.
    EXPECT_EQ(calls, (std::vector<std::string> { "pipeline_close", "report", "cleanup" }));
    EXPECT_EQ(store.terminal_reason(), "CANCELLED");
}

// Runs one failing stage per table row and checks that result, lifecycle, store and log agree on
// the same failure. Typed failures keep their own code and message; anything else becomes
// PROCESSING_FAILED with a general text.
TEST_F(RunCoordinatorTest, StageFailuresEndTheRunWithSafeTexts)
{
    enum Stage { Connect, Scan, Candidate, Extract, Archive };
    struct Case {
        Stage stage;
        // Raising through a function lets each row throw its own type, including an int, which a
        // handler for std::exception alone would miss.
        std::function<void()> raise;
        char const* reason;
        char const* status;
        char const* last_error;
        // The state the run was in when the stage threw, found third from the end of the
        // transitions, before Finalizing and Failed.
        RunState failed_in;
    };
    // The expected error is the message followed by the code in brackets, as in "额度不足。
    // [QUOTA_EXHAUSTED]". The status is a shorter text chosen by the code, not cut from the
    // message.
    Case const cases[] = {
        { Connect, [] { throw StageFailure("IMAP_LOGIN_FAILED", "邮箱登录失败，请检查授权码。"); }, "IMAP_LOGIN_FAILED",
            "邮箱登录失败", "邮箱登录失败，请检查授权码。 [IMAP_LOGIN_FAILED]", RunState::Scanning },
        { Scan, [] { throw StageFailure("MAILBOX_SCAN_FAILED", "邮箱扫描失败。"); }, "MAILBOX_SCAN_FAILED", "邮箱扫描失败",
            "邮箱扫描失败。 [MAILBOX_SCAN_FAILED]", RunState::Scanning },
        { Candidate, [] { throw StageFailure("UNRESOLVED_MAILBOX_INPUT", "邮件读取不完整。"); }, "UNRESOLVED_MAILBOX_INPUT",
            "邮件读取不完整", "邮件读取不完整。 [UNRESOLVED_MAILBOX_INPUT]", RunState::Recovering },
        { Extract, [] { throw std::runtime_error(SECRET_TEXT); }, "PROCESSING_FAILED", "处理失败",
            "处理过程中发生异常，请重试；如持续失败请查看诊断报告。 [PROCESSING_FAILED]", RunState::Extracting },
        { Archive, [] { throw StageFailure("QUOTA_EXHAUSTED", "额度不足。"); }, "QUOTA_EXHAUSTED", "GLM API 额度不足",
            "额度不足。 [QUOTA_EXHAUSTED]", RunState::Archiving },
        { Archive, [] { throw StageFailure("REMOTE_AUTH_FAILED", "身份验证失败。"); }, "REMOTE_AUTH_FAILED",
            "GLM API 身份验证失败", "身份验证失败。 [REMOTE_AUTH_FAILED]", RunState::Archiving },
        { Archive, [] { throw 7; }, "PROCESSING_FAILED", "处理失败",
            "处理过程中发生异常，请重试；如持续失败请查看诊断报告。 [PROCESSING_FAILED]", RunState::Archiving },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reason);
        // The first row uses the handle reserved in SetUp. Later rows need their own, run-f1 to
        // run-f6, because a finished run's handle is spent.
        if (n > 0) {
            std::string id = "run-f" + std::to_string(n);
            request.run_id = id;
            handle = lifecycle.begin(id, temp / id, [this](RunState, RunState to) { states.push_back(to); });
            store.reset(id, "正在准备运行...", run::StoreRunState::Running, 5);
            // Cleared after begin and reset, so anything those two reported is not counted as part
            // of the run.
            states.clear();
            calls.clear();
            published.clear();
        }
        ++n;
        auto deps = dependencies();
        auto raise = c.raise;
        switch (c.stage) {
        case Connect:
            // The return type is spelled out because an empty brace gives the compiler nothing to
            // deduce it from. The return itself is not reached, as every row's function throws.
            deps.connect = [raise](run::RunRequest const&) -> run::MailSession { raise(); return {}; };
            break;
        case Scan:
            deps.scan = [raise](run::MailSession const&, run::RunRequest const&) -> run::StageItems { raise(); return {}; };
            break;
        case Candidate:
            deps.candidate = [raise](run::StageItems const&, run::RunRequest const&) -> run::StageItems { raise(); return {}; };
            break;
        case Extract:
            deps.extract = [raise](run::StageItems const&, run::RunRequest const&) -> run::StageItems { raise(); return {}; };
            break;
        case Archive:
            deps.archive = [raise](run::StageItems const&, run::RunRequest const&) -> run::RunArchiveReport { raise(); return {}; };
            break;
        }
        auto result = run_with(std::move(deps));
        EXPECT_EQ(result.state, RunState::Failed);
        EXPECT_EQ(result.reason_code, c.reason);
        EXPECT_EQ(result.error, c.last_error);
        // Guards the indexing below: with fewer than three transitions the unsigned subtraction
        // would wrap round and read out of bounds.
        ASSERT_GE(states.size(), 3u);
        EXPECT_EQ(states[states.size() - 2], RunState::Finalizing);
        EXPECT_EQ(states.back(), RunState::Failed);
        // A failed run skips the Reporting state, yet the report step of the finalizers can still
        // run, as the login failure test shows.
        EXPECT_EQ(std::count(states.begin(), states.end(), RunState::Reporting), 0);
        EXPECT_EQ(states[states.size() - 3], c.failed_in);

        auto state = store.snapshot();
        EXPECT_EQ(state["run_state"], "failed");
        EXPECT_EQ(state["status_text"], c.status);
        EXPECT_EQ(state["last_error"], c.last_error);
        // A failed run stops at 99; 100 is what a completed run shows.
        EXPECT_EQ(state["progress"], 99);
        EXPECT_EQ(store.terminal_reason(), c.reason);
        auto last = state["logs"].back();
        EXPECT_EQ(last["type"], "ERROR");
        EXPECT_EQ(last["color"], "text-error");
        EXPECT_EQ(last["msg"], std::string("System exception: ") + c.last_error);
        // The finalizers still ran in full.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "cleanup"), calls.end());
        // Searches every state published on the way, not just the last one. The Extract row is the
        // one that throws the secret text.
        for (auto const& text : published)
            EXPECT_EQ(text.find("sk-very-secret"), std::string::npos) << text;
    }
}

TEST_F(RunCoordinatorTest, SafeFailureCarriesAFingerprintButNoText)
{
    auto safe = run::make_safe_failure(std::make_exception_ptr(std::runtime_error(SECRET_TEXT)));
    EXPECT_EQ(safe.reason_code, "PROCESSING_FAILED");
    // First 12 hex digits of SHA-256("RuntimeError:token=sk-very-secret-1234").
    EXPECT_EQ(safe.fingerprint, "21f1d507bb10");
    // This form puts the fingerprint after the code, whereas the error shown in the store has the
    // code alone. The same kind of failure with the same text gives the same twelve digits, so two
    // reports can be matched without revealing the text.
    EXPECT_EQ(safe.error_text, "处理过程中发生异常，请重试；如持续失败请查看诊断报告。 [PROCESSING_FAILED:21f1d507bb10]");
    EXPECT_EQ(safe.error_text.find("secret"), std::string::npos);

    // A failure with its own code keeps its own message and is not replaced by the general text.
    auto typed = run::make_safe_failure(std::make_exception_ptr(run::ArchiveIncompleteError()));
    EXPECT_EQ(typed.reason_code, "ARCHIVE_INCOMPLETE");
    EXPECT_EQ(typed.user_message, "归档结果不完整，本次任务已失败。");
}

TEST_F(RunCoordinatorTest, IncompleteArchiveFailsTheRun)
{
    auto deps = dependencies();
    // The stage returns normally, with the flag false and 1 file for 3 outcomes. The coordinator
    // has to look at the report, because no exception tells it about the failure.
    deps.archive = [](run::StageItems const&, run::RunRequest const&) { return run::RunArchiveReport { false, 1, {} }; };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Failed);
    EXPECT_EQ(result.reason_code, "ARCHIVE_INCOMPLETE");
    auto state = store.snapshot();
    EXPECT_EQ(state["status_text"], "处理失败");
    EXPECT_EQ(state["last_error"], "归档结果不完整，本次任务已失败。 [ARCHIVE_INCOMPLETE]");
}

// A login can fail after the connection was opened. Connect then returns no session, so the
// finalizers take theirs from finalizer_session and can still disconnect it.
TEST_F(RunCoordinatorTest, LoginFailureStillHandsTheSessionToDisconnect)
{
    auto deps = dependencies();
    deps.connect = [](run::RunRequest const&) -> run::MailSession {
        throw StageFailure("IMAP_LOGIN_FAILED", "邮箱登录失败。");
    };
    deps.finalizer_session = [] { return run::MailSession(std::string("half-open")); };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Failed);
    EXPECT_EQ(store.snapshot()["status_text"], "邮箱登录失败");
    EXPECT_EQ(calls, (std::vector<std::string> { "pipeline_close", "report", "disconnect:half-open", "cleanup" }));
}

TEST_F(RunCoordinatorTest, FinalizerFailureAfterCleanStagesFailsTheRun)
{
    auto deps = dependencies();
    // Replaces the whole service, so the recording report and disconnect steps are gone and
    // clean-up is the one step that fails.
    deps.report_service = std::make_shared<run::ReportService>(run::ReportServiceConfig {
        .cleanup = [](run::RunFinalizationContext const&) { throw std::runtime_error("rm failed"); },
    });
    // Throws if it is asked for a session. The reason expected below is still the clean-up
    // failure, so this error must not take its place.
    deps.finalizer_session = []() -> run::MailSession { throw std::runtime_error("no session"); };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Failed);
    EXPECT_EQ(result.reason_code, "FINALIZER_CLEANUP_FAILED");
    auto state = store.snapshot();
    EXPECT_EQ(state["status_text"], "处理失败");
    EXPECT_EQ(state["last_error"], "收尾异常：临时文件清理失败。 [FINALIZER_CLEANUP_FAILED]");
    EXPECT_EQ(store.terminal_reason(), "FINALIZER_CLEANUP_FAILED");
    EXPECT_EQ(states.back(), RunState::Failed);
    // Reporting was entered because all stages had succeeded. Together with the final Failed it
    // shows that a finalizer can still turn a good run into a failed one.
    EXPECT_NE(std::find(states.begin(), states.end(), RunState::Reporting), states.end());
}

TEST_F(RunCoordinatorTest, StateFlushFailureIsAStageFailure)
{
    auto deps = dependencies();
    // With every stage succeeding, the flush error alone must fail the run, and it has to strike
    // before Reporting is entered.
    deps.state_flush = [] { throw std::runtime_error(SECRET_TEXT); };
    auto result = run_with(std::move(deps));
    EXPECT_EQ(result.state, RunState::Failed);
    EXPECT_EQ(result.reason_code, "PROCESSING_FAILED");
    EXPECT_EQ(std::find(states.begin(), states.end(), RunState::Reporting), states.end());
    EXPECT_EQ(store.snapshot()["status_text"], "处理失败");

    // After a stage failure, a failing flush does not change which failure is reported.
    std::string id = "run-2";
    request.run_id = id;
    // Reserved without a callback, so the state list still holds the first run's transitions and
    // is not examined again.
    handle = lifecycle.begin(id, temp / id);
    store.reset(id);
    auto second = dependencies();
    second.connect = [](run::RunRequest const&) -> run::MailSession { throw StageFailure("IMAP_LOGIN_FAILED", "登录失败。"); };
    second.state_flush = [] { throw std::runtime_error("flush"); };
    auto failed = run_with(std::move(second));
    // The first failure wins: the login error is the cause a user can act on, and the flush error
    // that follows must not cover it.
    EXPECT_EQ(failed.reason_code, "IMAP_LOGIN_FAILED");
    EXPECT_EQ(failed.error, "登录失败。 [IMAP_LOGIN_FAILED]");
    EXPECT_EQ(store.snapshot()["status_text"], "邮箱登录失败");
}

TEST_F(RunCoordinatorTest, WrongOrMissingHandleIsRefusedBeforeAnyStage)
{
    std::string id = "run-other";
    run::RunRequest other = request;
    other.run_id = id;
    // Taken before the refused calls and compared as a whole at the end, so even a changed status
    // or an added log line would be noticed.
    auto before = store.snapshot();
    run::RunCoordinator coordinator(lifecycle, store, dependencies());
    try {
        coordinator.run(other, handle);
        FAIL() << "a handle of another run was accepted";
    } catch (run::RunLifecycleError const& e) {
        EXPECT_STREQ(e.what(), "run handle does not match request");
    }
    try {
        coordinator.run(request, nullptr);
        FAIL() << "a missing handle was accepted";
    } catch (run::RunLifecycleError const& e) {
        EXPECT_STREQ(e.what(), "a reserved run handle is required");
    }
    // The handle has not moved, no stage was called and no transition was reported: the check
    // comes before any side effect.
    EXPECT_EQ(handle->state(), RunState::Created);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(store.snapshot(), before);
}

TEST_F(RunCoordinatorTest, ResetsAStoreThatBelongsToAnotherRun)
{
    // Leaves the store with another run's id and an old log line. The coordinator must reset it
    // itself, or the new run would show the old run's log.
    store.reset("stale-run", "等待任务开始...", run::StoreRunState::Idle, 0);
    store.append_log("信息", "old line");
    auto result = run_with(dependencies());
    EXPECT_EQ(result.state, RunState::Completed);
    auto state = store.snapshot();
    EXPECT_EQ(state["run_id"], "run-1");
    for (auto const& entry : state["logs"])
        EXPECT_NE(entry["msg"], "old line");
}

// Holds the first run inside connect while the same coordinator is asked to run again. The refusal
// must come at once instead of queueing behind the first run.
TEST_F(RunCoordinatorTest, SecondConcurrentRunIsRefusedAtOnce)
{
    std::mutex m;
    std::condition_variable cv;
    bool connecting = false;
    bool release = false;
    auto deps = dependencies();
    deps.connect = [&](run::RunRequest const&) {
        std::unique_lock lock(m);
        connecting = true;
        cv.notify_all();
        // The wait gives up the lock while it blocks, so the test thread can see the flag set
        // above and later set the release flag.
        cv.wait(lock, [&] { return release; });
        return run::MailSession(std::string("s"));
    };
    run::RunCoordinator coordinator(lifecycle, store, std::move(deps));
    // The async policy forces a separate thread; a deferred call would start only at get(), and
    // connecting would not be set in time. The future is declared after everything its thread uses
    // and so is destroyed first.
    auto first = std::async(std::launch::async, [&] { return coordinator.run(request, handle); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return connecting; }));
    }
    try {
        coordinator.run(request, handle);
        // Not FAIL(), which would return at once: the future's destructor would then wait for a
        // first run that nobody has released.
        ADD_FAILURE() << "second concurrent run was admitted";
    } catch (run::RunLifecycleError const& e) {
        EXPECT_STREQ(e.what(), "a run is already active");
    }
    {
        std::lock_guard lock(m);
        // Set under the lock, so the change can't slip in between the waiter's check of the flag
        // and its going to sleep, which would lose the wake-up.
        release = true;
    }
    cv.notify_all();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(first.get().state, RunState::Completed);
}

// The printed form is one constant text whatever the object holds, so neither secret can reach a
// log through the stream operator or text().
TEST(RunDependencies, TextFormIsFixedAndRedacted)
{
    run::RunDependencies deps;
    deps.secrets = Json { { "auth_code", "imap-auth-9876" }, { "api_key", "glm-key-5432" } };
    std::ostringstream out;
    out << deps;
    EXPECT_EQ(out.str(), "RunDependencies(<process-only redacted dependencies>)");
    EXPECT_EQ(deps.text(), out.str());
}

TEST(FailedStatusText, ChosenByReasonCode)
{
    // Three codes about starting share one text. A code without a text of its own, such as the
    // report timeout, and the empty code both get the general failure text.
    std::pair<char const*, char const*> const cases[] = {
        { "MISSING_REQUIRED_CREDENTIALS", "启动失败" },
        { "IMAP_LOGIN_FAILED", "邮箱登录失败" },
        { "QUOTA_EXHAUSTED", "GLM API 额度不足" },
        { "REMOTE_AUTH_FAILED", "GLM API 身份验证失败" },
        { "UNRESOLVED_MAILBOX_INPUT", "邮件读取不完整" },
        { "MAILBOX_SCAN_FAILED", "邮箱扫描失败" },
        { "WORKER_START_FAILED", "启动失败" },
        { "COORDINATOR_START_FAILED", "启动失败" },
        { "FINALIZER_REPORT_TIMEOUT", "处理失败" },
        { "", "处理失败" },
    };
    for (auto const& [code, status] : cases)
        EXPECT_EQ(run::failed_status_text(code), status) << code;
}
