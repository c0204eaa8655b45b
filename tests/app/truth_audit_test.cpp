// The truth-audit job of a controlled run through the diagnostics it belongs to: the
// record and index it leaves, and what the report finalizer's wait raises.

#include "app/diagnostics.h"
#include "app/run_context.h"
#include "app/truth_audit.h"
#include "app/truth_audit_module.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

// Lets a module wait until the test lets it go; shared so a late thread keeps it alive.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool opened { false };
    void open()
    {
        {
            std::lock_guard lock(m);
            opened = true;
        }
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [this] { return opened; });
    }
};

// True once the test holds the only reference: every copy of a module that captured
// it is gone, so the audit thread that ran the module has finished its work.
template<typename T>
bool released(std::shared_ptr<T> const& token)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (token.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return token.use_count() == 1;
}

std::string reason_of(std::function<void()> const& action)
{
    try {
        action();
    } catch (core::Failure const& failure) {
        return failure.reason_code().empty() ? failure.text() : failure.reason_code();
    }
    return "none";
}

struct TruthAuditJob : ::testing::Test {
    TempDir dir;
    Json context;
    std::string active_run { "run-7" };
    std::optional<TruthAuditModule> module { builtin_truth_audit_module() };
    double timeout { 30.0 };

    void SetUp() override
    {
        fs::path file = dir / "run" / "ctx.json";
        fs::create_directories(file.parent_path());
        core::write_file_atomic(file, "{}");
        context = load_run_context_file(file, true);
    }

    std::unique_ptr<Diagnostics> diagnostics()
    {
        DiagnosticsSources sources;
        sources.working_state = [] { return Json::object(); };
        sources.counts = [] { return Json::object(); };
        sources.run_context = [this] { return context; };
        sources.active_run_id = [this] { return active_run; };
        sources.truth_audit_module = module;
        sources.truth_audit_timeout_seconds = timeout;
        return std::make_unique<Diagnostics>(false, dir / "packaged", std::move(sources));
    }

    TruthAuditPaths paths() const { return truth_audit_paths(context, active_run); }
};

TEST_F(TruthAuditJob, TheBuiltInModuleLeavesAValidSkippedRecordAndTheWaitPasses)
{
    auto d = diagnostics();
    d->truth_audit_start("Someone@Mail.QQ.com", "abcd1234", "2024-04-01", "2024-04-02", active_run);
    EXPECT_TRUE(d->truth_audit_pending());
    EXPECT_NO_THROW(d->truth_audit_await());
    EXPECT_FALSE(d->truth_audit_pending());

    Json report = core::parse_json(core::read_file(paths().report_path));
    EXPECT_EQ(report, (Json { { "status", "skipped" }, { "reason", "STRICT_TRUTH_AUDIT_RUNS_AFTER_BATCH" },
                          { "email_domain", "mail.qq.com" }, { "has_auth_code", true }, { "date_from", "2024-04-01" },
                          { "date_to", "2024-04-02" } }));
    Json index = core::parse_json(core::read_file(paths().index_path));
    EXPECT_EQ(index["schema_version"], 1);
    EXPECT_EQ(index["run_id"], "run-7");
    EXPECT_EQ(index["status"], "success");
    EXPECT_EQ(index["reason_code"], "TRUTH_AUDIT_OK");
    EXPECT_EQ(index["artifact_path"], paths().report_path.string());
    // The address and the code never reach the records.
    for (auto const& file : { paths().report_path, paths().index_path }) {
        std::string text = core::read_file(file);
        EXPECT_EQ(text.find("Someone"), std::string::npos);
        EXPECT_EQ(text.find("abcd1234"), std::string::npos);
    }
}

TEST_F(TruthAuditJob, FailuresOfTheModuleEndTheRunWithTheirReasonCodes)
{
    struct Case {
        char const* name;
        std::optional<TruthAuditModule> module;
        char const* reason;
        bool error_record;
    };
    Case const cases[] = {
        { "module absent", std::nullopt, "AUDIT_EMAIL_TRUTH_MODULE_MISSING", true },
        { "module fails",
            TruthAuditModule([](auto, auto, auto, auto) -> Json { throw core::Failure("ImapDown", "", "", "socket closed"); }),
            "TRUTH_AUDIT_FAILED", true },
        { "module answers a list", TruthAuditModule([](auto, auto, auto, auto) { return Json::array({ 1 }); }),
            "TRUTH_AUDIT_EVIDENCE_INVALID", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        module = c.module;
        auto d = diagnostics();
        d->truth_audit_start("someone@qq.com", "code", "2024-04-01", "2024-04-02", active_run);
        EXPECT_EQ(reason_of([&] { d->truth_audit_await(); }), c.reason);
        Json record = core::parse_json(core::read_file(paths().error_path));
        EXPECT_EQ(record["reason"], c.reason);
        EXPECT_EQ(record["error_hash"].get<std::string>().size(), 12u);
        EXPECT_EQ(record.contains("status"), std::string(c.reason) == "AUDIT_EMAIL_TRUTH_MODULE_MISSING");
        Json index = core::parse_json(core::read_file(paths().index_path));
        EXPECT_EQ(index["status"], "failed");
        EXPECT_EQ(index["artifact_path"], paths().error_path.string());
    }
}

TEST_F(TruthAuditJob, AnAuditPastTheBoundTimesOutAndIsDropped)
{
    auto gate = std::make_shared<Gate>();
    module = TruthAuditModule([gate](auto, auto, auto, auto) {
        gate->wait();
        return Json::object();
    });
    timeout = 0.05;
    auto d = diagnostics();
    d->truth_audit_start("someone@qq.com", "code", "", "", active_run);
    EXPECT_EQ(reason_of([&] { d->truth_audit_await(); }), "TRUTH_AUDIT_TIMEOUT");
    EXPECT_FALSE(d->truth_audit_pending());
    EXPECT_EQ(reason_of([&] { d->truth_audit_await(); }), "none"); // nothing left to wait for

    // Let the late thread finish before the process may end: once every copy of the
    // module is gone, only the gate's own reference is left.
    d.reset();
    module.reset();
    gate->open();
    EXPECT_TRUE(released(gate));
}

TEST_F(TruthAuditJob, AJobOfAnotherRunIsNoEvidenceForThisOne)
{
    auto d = diagnostics();
    d->truth_audit_start("someone@qq.com", "code", "", "", "run-6");
    EXPECT_EQ(reason_of([&] { d->truth_audit_await(); }), "TRUTH_AUDIT_EVIDENCE_INVALID");
    EXPECT_FALSE(d->truth_audit_pending());
}

// What a failed admission does with the job an earlier run left: out of the way while
// it runs, then back as it was, over the job the failed admission started.
TEST_F(TruthAuditJob, ASetAsideJobComesBackIntactOverALaterOne)
{
    auto token = std::make_shared<int>(0);
    module = TruthAuditModule([token](auto, auto, auto, auto) { return Json::object(); });
    auto d = diagnostics();
    d->truth_audit_start("someone@qq.com", "code", "", "", active_run);
    auto saved = d->truth_audit_set_aside();
    EXPECT_FALSE(d->truth_audit_pending());
    EXPECT_NO_THROW(d->truth_audit_await()) << "nothing to wait for while it is aside";

    d->truth_audit_start("someone@qq.com", "code", "", "", "run-8");
    EXPECT_EQ(d->truth_audit_run_id(), std::optional<std::string>("run-8"));
    d->truth_audit_put_back(saved);
    EXPECT_EQ(d->truth_audit_run_id(), std::optional<std::string>(active_run));
    EXPECT_NO_THROW(d->truth_audit_await()) << "still valid evidence for its own run";
    EXPECT_FALSE(d->truth_audit_pending());

    // Nothing set aside puts nothing back.
    auto none = d->truth_audit_set_aside();
    d->truth_audit_start("someone@qq.com", "code", "", "", "run-9");
    d->truth_audit_put_back(none);
    EXPECT_FALSE(d->truth_audit_pending());

    // The dropped jobs' threads end on their own; the process must not end before them.
    d.reset();
    module.reset();
    EXPECT_TRUE(released(token));
}

TEST_F(TruthAuditJob, TheAuditThreadCannotWaitForItself)
{
    Diagnostics* self = nullptr;
    std::string seen;
    module = TruthAuditModule([&](auto, auto, auto, auto) {
        seen = reason_of([&] { self->truth_audit_await(); });
        return Json::object();
    });
    auto d = diagnostics();
    self = d.get();
    d->truth_audit_start("someone@qq.com", "code", "", "", active_run);
    EXPECT_NO_THROW(d->truth_audit_await());
    EXPECT_EQ(seen, "truth audit cannot join its own thread");
}

TEST_F(TruthAuditJob, NothingStartsWithoutAControlledRunOrCredentials)
{
    auto token = std::make_shared<int>(0);
    module = TruthAuditModule([token](auto, auto, auto, auto) { return Json::object(); });
    auto d = diagnostics();
    // A job left behind by an earlier run is cleared, not awaited by this one.
    d->truth_audit_start("someone@qq.com", "code", "", "", "run-6");
    d->truth_audit_start("someone@qq.com", "", "", "", active_run);
    EXPECT_FALSE(d->truth_audit_pending());
    context = empty_run_context();
    d->truth_audit_start("someone@qq.com", "code", "", "", active_run);
    EXPECT_FALSE(d->truth_audit_pending());
    EXPECT_NO_THROW(d->truth_audit_await());
    EXPECT_FALSE(fs::exists(dir / "run" / "monitoring" / "quarantined" / "run-7"));

    // The cleared job's thread ends on its own; the process must not end before it.
    d.reset();
    module.reset();
    EXPECT_TRUE(released(token));
}

}
}
