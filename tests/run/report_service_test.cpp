/*
 * Drives the list of finalizer callbacks that ReportService builds and a RunHandle runs. The
 * fixture begins a run with its own staging directory and supplies actions that log their names; a
 * fake evidence writer and gates let a test refuse, fail or block a step. A test builds a service
 * from a config, passes its callbacks to the handle's finalize, then reads the run state, the
 * recorded failures, the action log and the staging directory. Blocked actions may outlive
 * finalize, so what they touch is held by shared pointers.
 */
#include "run/report_service.h"

#include "core/failure.h"
#include "core/hashing.h"
#include "core/named_thread.h"
#include "run/run_lifecycle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <stdexcept>

using namespace tallywick;
using run::RunState;

namespace {

// Upper limit for waits that should end early. It lies above the 30 second step bounds of the
// fixture's config, so a stuck bounded step runs into its own bound first.
constexpr auto GENEROUS = std::chrono::seconds(60);

// A condition a blocked action waits on; shared so a thread left behind keeps it alive.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m and never reset, so a wait that begins after open returns at once.
    bool opened { false };
    void open()
    {
        {
            std::lock_guard guard(m);
            opened = true;
        }
        // Notifies after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        cv.notify_all();
    }
    // Returns false if the limit passes first. A limit of zero turns the call into a poll.
    bool wait(std::chrono::seconds limit = GENEROUS)
    {
        std::unique_lock guard(m);
        return cv.wait_for(guard, limit, [this] { return opened; });
    }
};

// Carries a reason code and message of its own, to tell failures whose code is kept from plain
// exceptions that get a code made from the step name.
class TypedFailure : public core::Failure {
public:
    TypedFailure(std::string code, std::string message)
        : core::Failure("TypedFailure", std::move(code), std::move(message), "typed")
    {
    }
};

// Follows the writer contract: check -> store -> re-check and abandon under one mutex.
class FakeEvidenceWriter : public run::RunEvidenceWriter {
public:
    std::function<bool()> before_store; // may block, throw or refuse

    // Runs before_store without the mutex, so abandon can get in while the capture is blocked. The
    // checks and the store then happen under the mutex, which leaves abandon either wholly before
    // them or wholly after.
    bool capture(run::RunFinalizationContext const& context, run::RunResult const&,
        std::function<bool()> const& authorization) override
    {
        {
            std::lock_guard guard(m_mutex);
            capture_thread = core::current_thread_name();
        }
        // Opens the gate on every way out, a throw from before_store included. It is declared
        // before the later guard and so destroyed after it: a test woken by the gate finds the
        // mutex already released.
        struct OpenAtEnd {
            std::shared_ptr<Gate> gate;
            ~OpenAtEnd() { gate->open(); }
        } open_at_end { finished };
        bool wanted = before_store ? before_store() : true;
        std::lock_guard guard(m_mutex);
        // Stays false when before_store throws, so it marks a capture that got past its blocking
        // part.
        capture_finished = true;
        if (!wanted)
            return false;
        // Either a withdrawn authorization or an earlier abandon is enough to keep the run out of
        // the store.
        if (!authorization() || abandoned.contains(context.run_id)) {
            quarantined = true;
            return false;
        }
        stored.insert(context.run_id);
        // Authorization can lapse between the first check and the insert, so the entry is taken
        // back if the second check fails.
        if (!authorization()) {
            stored.erase(context.run_id);
            quarantined = true;
            return false;
        }
        return true;
    }

    void abandon(run::RunFinalizationContext const& context) override
    {
        std::lock_guard guard(m_mutex);
        // The id is remembered as well as erased; erasing alone would let a capture that arrives
        // later store the run after all.
        abandoned.insert(context.run_id);
        stored.erase(context.run_id);
    }

    std::filesystem::path finalize(run::RunFinalizationContext const& context, run::RunResult const&) override
    {
        std::lock_guard guard(m_mutex);
        // Counted before the check, so a call that throws for lack of a stored capture is counted
        // too.
        ++finalize_calls;
        if (!stored.contains(context.run_id))
            throw std::runtime_error("run_lineage_not_captured");
        // The capture is used up: a second finalize for the same run would throw.
        stored.erase(context.run_id);
        return context.staging_dir / "evidence.json";
    }

    std::mutex m_mutex;
    std::set<std::string> stored;
    std::set<std::string> abandoned;
    bool quarantined { false };
    bool capture_finished { false };
    int finalize_calls { 0 };
    // Written under m_mutex on the capturing thread; stays empty if no capture ever started.
    std::string capture_thread;
    std::shared_ptr<Gate> finished { std::make_shared<Gate>() };
};

class ReportServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context takes its staging directory from the handle, so a test that begins another
        // run must update the context as well.
        handle = lifecycle.begin("run-1", temp / "staging");
        context.run_id = "run-1";
        context.staging_dir = handle->staging_dir();
        context.output_dir = temp.path();
        context.run_root = temp.path();
        context.request.run_id = "run-1";
    }

    // Locked because actions can log from different threads: the report step runs on a thread of
    // its own.
    void record(std::string what)
    {
        std::lock_guard guard(mutex);
        calls.push_back(std::move(what));
    }

    run::ReportServiceConfig config()
    {
        run::ReportServiceConfig c;
        // The actions capture the fixture by pointer, so a test whose action may outlive finalize
        // has to replace it with one that does not.
        c.report = [this](run::RunFinalizationContext const&, run::RunResult const&) { record("report"); };
        c.disconnect = [this](run::RunFinalizationContext const&, run::MailSession const&) { record("disconnect"); };
        c.cleanup = [this](run::RunFinalizationContext const& ctx) {
            record("cleanup");
            // Really deletes the directory, so its existence afterwards shows whether the cleanup
            // action ran.
            std::filesystem::remove_all(ctx.staging_dir);
        };
        c.time_bound_seconds = 30.0;
        c.capture_time_bound_seconds = 30.0;
        return c;
    }

    static std::vector<std::string> names(std::vector<run::FinalizerCallback> const& list)
    {
        std::vector<std::string> out;
        for (auto const& item : list)
            out.push_back(item.name);
        return out;
    }

    // Runs the list on the handle from another thread, bounded generously.
    RunState finalize_bounded(std::vector<run::FinalizerCallback> list)
    {
        auto future = std::async(std::launch::async, [this, list = std::move(list)] { return handle->finalize(list); });
        if (future.wait_for(GENEROUS) != std::future_status::ready) {
            ADD_FAILURE() << "finalize did not return";
            // Returning would not help: the future of std::async waits in its destructor for the
            // thread, so a stuck finalize would hang here for good.
            std::abort();
        }
        return future.get();
    }

    // Reduces the recorded failures to callback and reason code, in the order the handle holds
    // them.
    std::vector<std::pair<std::string, std::string>> failures()
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto const& f : handle->snapshot().finalizer_failures)
            out.emplace_back(f.callback, f.reason_code);
        return out;
    }

    test_support::TempDir temp;
    run::RunLifecycle lifecycle;
    std::shared_ptr<run::RunHandle> handle;
    run::RunFinalizationContext context;
    run::RunResult result;
    std::mutex mutex;
    std::vector<std::string> calls;
};

using Names = std::vector<std::string>;

}

TEST_F(ReportServiceTest, ListShapeFollowsEvidenceSessionAndActions)
{
    struct Case {
        bool evidence;
        bool session;
        bool actions;
        Names expected;
    };
    // Evidence wraps the list: capture comes before the report, and finalize comes after cleanup.
    // Disconnect needs both a session and an action, while the evidence steps stay even without
    // actions.
    Case const cases[] = {
        { false, true, true, { "report", "disconnect", "cleanup" } },
        { false, false, true, { "report", "cleanup" } },
        { true, true, true, { "evidence_capture", "report", "disconnect", "cleanup", "evidence_finalize" } },
        { true, false, false, { "evidence_capture", "evidence_finalize" } },
        { false, true, false, {} },
    };
    for (auto const& c : cases) {
        auto cfg = c.actions ? config() : run::ReportServiceConfig {};
        // A writer is set in all rows, so the evidence steps must follow the flag and not the mere
        // presence of a writer.
        cfg.evidence_writer = std::make_shared<FakeEvidenceWriter>();
        cfg.evidence_required = c.evidence;
        run::ReportService service(cfg);
        auto ctx = context;
        ctx.request.evidence_required = c.evidence;
        auto session = c.session ? run::MailSession(1) : run::MailSession();
        EXPECT_EQ(names(service.callbacks(ctx, result, session)), c.expected);
    }

    // The request asks for evidence but the config has no writer: building the list must throw,
    // before any step can run.
    run::ReportService without_writer(config());
    auto ctx = context;
    ctx.request.evidence_required = true;
    try {
        without_writer.callbacks(ctx, result, {});
        FAIL() << "evidence list built without a writer";
    } catch (run::EvidenceCaptureError const& e) {
        EXPECT_STREQ(e.what(), "production_evidence_writer_required");
    }
}

TEST_F(ReportServiceTest, ListWithoutEvidenceClosesTheDispatcher)
{
    auto cfg = config();
    cfg.evidence_writer = std::make_shared<FakeEvidenceWriter>();
    cfg.evidence_required = true;
    run::ReportService service(cfg);
    auto dispatcher = service.dispatcher();
    ASSERT_TRUE(dispatcher);
    EXPECT_FALSE(dispatcher->is_closed());
    // The fixture's context does not ask for evidence. The returned list is dropped, as building
    // it is enough to close the dispatcher.
    service.callbacks(context, result, {});
    EXPECT_TRUE(dispatcher->wait_closed(std::chrono::seconds(60)));
    try {
        // A job after closing is refused with an exception rather than silently lost.
        dispatcher->submit({ [] {}, std::make_shared<run::CaptureJobState>() });
        FAIL() << "closed dispatcher took a job";
    } catch (run::EvidenceCaptureError const& e) {
        EXPECT_STREQ(e.what(), "evidence_capture_dispatcher_closed");
    }
    // Closing again, and twice over, must do no harm.
    service.close();
    service.close();

    // Without a writer no dispatcher is created at all.
    run::ReportService plain(config());
    EXPECT_FALSE(plain.dispatcher());
}

TEST_F(ReportServiceTest, ReportStepPastItsBoundTimesOutAndTheNextStepsRunAtOnce)
{
    // Gates and thread name are shared and captured by value, because the report thread is still
    // using them after finalize has returned.
    auto gate = std::make_shared<Gate>();
    auto report_done = std::make_shared<Gate>();
    auto report_thread = std::make_shared<std::string>();
    auto cfg = config();
    // 50 ms against an action that blocks until the gate opens, so the step can only time out.
    cfg.time_bound_seconds = 0.05;
    cfg.report = [gate, report_done, report_thread](run::RunFinalizationContext const&, run::RunResult const&) {
        *report_thread = core::current_thread_name();
        gate->wait();
        report_done->open();
    };
    run::ReportService service(cfg);
    auto state = finalize_bounded(service.callbacks(context, result, run::MailSession(1)));

    // finalize returned while the report action is still blocked: nothing waited on it.
    EXPECT_FALSE(report_done->wait(std::chrono::seconds(0)));
    EXPECT_EQ(state, RunState::Failed);
    // The replaced report action logs nothing; the two later steps show that the timeout did not
    // stop the list.
    EXPECT_EQ(calls, (Names { "disconnect", "cleanup" }));
    auto recorded = handle->snapshot().finalizer_failures;
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].callback, "report");
    EXPECT_EQ(recorded[0].reason_code, "FINALIZER_REPORT_TIMEOUT");
    EXPECT_EQ(recorded[0].user_message, "运行收尾步骤超时。");
    EXPECT_EQ(recorded[0].exception_type, "FinalizerTimeoutError");

    gate->open();
    // Waiting here comes before reading the name: the thread writes it before it opens this gate,
    // so the read cannot race with the write.
    ASSERT_TRUE(report_done->wait());
    EXPECT_EQ(*report_thread, "RunFinalizer-report");
}

TEST_F(ReportServiceTest, BoundedStepFailuresAndTheirReasonCodes)
{
    struct Case {
        char const* label;
        std::function<void()> report;
        char const* code;
        char const* message;
    };
    // Anything untyped, even a thrown int, gets the code made from the step name. A typed failure
    // keeps its code, and an empty message is replaced by a text that differs from the untyped
    // one.
    Case const cases[] = {
        { "untyped", [] { throw std::runtime_error("audit broke"); }, "FINALIZER_REPORT_FAILED", "运行收尾步骤失败。" },
        { "unknown", [] { throw 3; }, "FINALIZER_REPORT_FAILED", "运行收尾步骤失败。" },
        { "typed keeps its code", [] { throw TypedFailure("TRUTH_AUDIT_TIMEOUT", "真实性审计超时。"); },
            "TRUTH_AUDIT_TIMEOUT", "真实性审计超时。" },
        { "typed without message", [] { throw TypedFailure("TRUTH_AUDIT_EVIDENCE_INVALID", ""); },
            "TRUTH_AUDIT_EVIDENCE_INVALID", "运行报告收尾失败。" },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // The first row uses the fixture's run; the second begins run-2 in "s2", and so on. A
        // fresh handle per row keeps the recorded failures at exactly one.
        if (n++ > 0) {
            handle = lifecycle.begin("run-" + std::to_string(n), temp / ("s" + std::to_string(n)));
            context.staging_dir = handle->staging_dir();
        }
        auto cfg = config();
        auto raise = c.report;
        cfg.report = [raise](run::RunFinalizationContext const&, run::RunResult const&) { raise(); };
        run::ReportService service(cfg);
        EXPECT_EQ(finalize_bounded(service.callbacks(context, result, {})), RunState::Failed);
        auto recorded = handle->snapshot().finalizer_failures;
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].reason_code, c.code);
        EXPECT_EQ(recorded[0].user_message, c.message);
    }

    run::FinalizerCallbackError error("report", std::make_exception_ptr(std::runtime_error("audit broke")));
    EXPECT_EQ(error.reason_code(), "FINALIZER_REPORT_FAILED");
    // The text holds the code, the type name and the first 12 hex digits of a SHA-256 over type
    // and message, so "audit broke" itself does not appear in it.
    EXPECT_EQ(error.text(), "FINALIZER_REPORT_FAILED:RuntimeError:" + core::sha256_hex("RuntimeError:audit broke").substr(0, 12));
    run::FinalizerTimeoutError timeout("evidence_finalize");
    // The step name is upper-cased between FINALIZER_ and _TIMEOUT; an empty name falls back to
    // CALLBACK.
    EXPECT_EQ(timeout.text(), "FINALIZER_EVIDENCE_FINALIZE_TIMEOUT");
    EXPECT_EQ(run::FinalizerTimeoutError("").reason_code(), "FINALIZER_CALLBACK_TIMEOUT");
}

TEST_F(ReportServiceTest, UnboundedStepsKeepTheirOwnReasonCodes)
{
    auto cfg = config();
    cfg.disconnect = [](run::RunFinalizationContext const&, run::MailSession const&) {
        throw TypedFailure("IMAP_LOGOUT_FAILED", "退出失败。");
    };
    // A plain exception gets the code made from the step name, while the typed one from disconnect
    // keeps its own. Cleanup is still tried after disconnect has failed.
    cfg.cleanup = [](run::RunFinalizationContext const&) { throw std::runtime_error("busy"); };
    run::ReportService service(cfg);
    EXPECT_EQ(finalize_bounded(service.callbacks(context, result, run::MailSession(1))), RunState::Failed);
    EXPECT_EQ(failures(),
        (std::vector<std::pair<std::string, std::string>> { { "disconnect", "IMAP_LOGOUT_FAILED" },
            { "cleanup", "FINALIZER_CLEANUP_FAILED" } }));
    // Only the report action still logs; the two replaced ones throw without logging.
    EXPECT_EQ(calls, (Names { "report" }));
}

TEST_F(ReportServiceTest, EvidenceCaptureOutcomes)
{
    enum Mode { Promoted, Refused, Throws, LaunchFails };
    struct Case {
        char const* label;
        Mode mode;
        std::vector<std::pair<std::string, std::string>> failures;
        bool staging_kept;
    };
    // One failed capture leads to three failures: the capture itself, a cleanup that fails without
    // calling its action so that the staging directory stays, and a finalize that finds nothing
    // stored.
    Case const cases[] = {
        { "promoted", Promoted, {}, false },
        { "refused", Refused,
            { { "evidence_capture", "FINALIZER_EVIDENCE_CAPTURE_FAILED" }, { "cleanup", "FINALIZER_CLEANUP_FAILED" },
                { "evidence_finalize", "FINALIZER_EVIDENCE_FINALIZE_FAILED" } },
            true },
        { "typed capture failure", Throws,
            { { "evidence_capture", "TRUSTED_REVISION_UNAVAILABLE" }, { "cleanup", "FINALIZER_CLEANUP_FAILED" },
                { "evidence_finalize", "FINALIZER_EVIDENCE_FINALIZE_FAILED" } },
            true },
        { "launch fails", LaunchFails,
            { { "evidence_capture", "FINALIZER_EVIDENCE_CAPTURE_FAILED" }, { "cleanup", "FINALIZER_CLEANUP_FAILED" },
                { "evidence_finalize", "FINALIZER_EVIDENCE_FINALIZE_FAILED" } },
            true },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each further row gets a new run id, handle and directory, and the log is emptied;
        // otherwise calls and failures of the row before would be compared again.
        if (n++ > 0) {
            std::string id = "run-" + std::to_string(n);
            handle = lifecycle.begin(id, temp / id);
            context.run_id = id;
            context.request.run_id = id;
            context.staging_dir = handle->staging_dir();
            calls.clear();
        }
        auto writer = std::make_shared<FakeEvidenceWriter>();
        // Refusal is a plain false from capture, not an exception, and must still count as a
        // failed step.
        if (c.mode == Refused)
            writer->before_store = [] { return false; };
        if (c.mode == Throws)
            writer->before_store = []() -> bool { throw TypedFailure("TRUSTED_REVISION_UNAVAILABLE", "无法确认构建版本。"); };
        auto cfg = config();
        cfg.evidence_writer = writer;
        cfg.evidence_required = true;
        // The launcher throws instead of starting a thread, so capture never runs.
        if (c.mode == LaunchFails)
            cfg.thread_launcher = [](std::string const&, std::function<void()>) { throw std::runtime_error("no threads"); };
        run::ReportService service(cfg);
        auto ctx = context;
        ctx.request.evidence_required = true;
        auto state = finalize_bounded(service.callbacks(ctx, result, run::MailSession(1)));

        EXPECT_EQ(state, c.failures.empty() ? RunState::Completed : RunState::Failed);
        EXPECT_EQ(failures(), c.failures);
        EXPECT_EQ(std::filesystem::exists(ctx.staging_dir), c.staging_kept);
        // Finalize is tried once in every row, even after a failed capture, where it throws
        // because nothing is stored.
        EXPECT_EQ(writer->finalize_calls, 1);
        // The run is abandoned in the writer exactly when the row expects failures.
        EXPECT_EQ(writer->abandoned.contains(ctx.run_id), !c.failures.empty());
        // The dispatcher has to close after the run whatever the outcome, including when its
        // thread could not start.
        EXPECT_TRUE(service.dispatcher()->wait_closed(std::chrono::seconds(60)));
        if (c.mode != LaunchFails) {
            EXPECT_EQ(writer->capture_thread, "EvidenceCapture-Worker");
        }
        Names expected_calls { "report", "disconnect" };
        if (!c.staging_kept)
            expected_calls.push_back("cleanup");
        EXPECT_EQ(calls, expected_calls);
    }
}

TEST_F(ReportServiceTest, LateCaptureAfterItsBoundIsQuarantinedNotStored)
{
    auto gate = std::make_shared<Gate>();
    auto writer = std::make_shared<FakeEvidenceWriter>();
    // Blocks before the writer takes its mutex for the store, so abandon can still be called
    // during the timeout.
    writer->before_store = [gate] { return gate->wait(); };
    auto cfg = config();
    cfg.evidence_writer = writer;
    cfg.evidence_required = true;
    cfg.capture_time_bound_seconds = 0.05;
    run::ReportService service(cfg);
    auto ctx = context;
    ctx.request.evidence_required = true;
    // Returns while the capture is still blocked. No session is passed, so the list has no
    // disconnect step.
    auto state = finalize_bounded(service.callbacks(ctx, result, {}));

    EXPECT_EQ(state, RunState::Failed);
    EXPECT_EQ(failures(),
        (std::vector<std::pair<std::string, std::string>> { { "evidence_capture", "FINALIZER_EVIDENCE_CAPTURE_TIMEOUT" },
            { "cleanup", "FINALIZER_CLEANUP_FAILED" }, { "evidence_finalize", "FINALIZER_EVIDENCE_FINALIZE_FAILED" } }));
    EXPECT_TRUE(std::filesystem::exists(ctx.staging_dir));

    // before_store now returns true, so only the authorization and abandon checks can keep the
    // late result out.
    gate->open();
    // The late capture finishes on its own thread.
    ASSERT_TRUE(writer->finished->wait());
    // The worker's thread wrote these fields under the same mutex, so it is held while they are
    // read.
    std::lock_guard guard(writer->m_mutex);
    ASSERT_TRUE(writer->capture_finished);
    EXPECT_TRUE(writer->quarantined);
    EXPECT_TRUE(writer->stored.empty());
}

TEST(ReportServiceBounds, AreRaisedToTheFloor)
{
    // Zero and negative bounds do not mean "no limit": they become 1 ms, as does 0.5 ms, while 2.5
    // seconds passes unchanged.
    std::pair<double, double> const cases[] = { { 0.0, 0.001 }, { -5.0, 0.001 }, { 0.0005, 0.001 }, { 2.5, 2.5 } };
    for (auto [given, expected] : cases) {
        run::ReportService service({ .time_bound_seconds = given, .capture_time_bound_seconds = given });
        EXPECT_DOUBLE_EQ(service.time_bound_seconds(), expected);
        EXPECT_DOUBLE_EQ(service.capture_time_bound_seconds(), expected);
    }
    // Without a config the bound of the steps is two minutes.
    run::ReportService defaults;
    EXPECT_DOUBLE_EQ(defaults.time_bound_seconds(), 120.0);
}
