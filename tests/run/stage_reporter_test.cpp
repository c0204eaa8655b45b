/*
 * Drives a StageReporter against a real RunStateStore and checks the result in the store's JSON
 * snapshot, so the tests see what a reader of the run state would see. Fixture starts a running
 * run in the store, then builds the reporter over it with hooks for flushing, the active company
 * and the quota line's style. Logs, progress, stats, invoices and categories travel from the
 * reporter into the store, while audit counts, date ranges and the quota getters are read back
 * from the reporter itself. The order matters: the store must be reset to Running first, because
 * writes that come after terminalize() leave no trace.
 */
#include "run/stage_reporter.h"

#include "core/failure.h"
#include "run/run_state_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tallywick;
using core::Json;

namespace {

// Handed over through the hooks, so the quota test can tell that the style of the log line comes
// from there: it expects exactly these two strings as type and color.
constexpr run::LogStyle QUOTA { "额度", "quota-class" };

struct Fixture {
    std::shared_ptr<run::RunStateStore> store = std::make_shared<run::RunStateStore>();
    int flushes = 0;
    std::shared_ptr<run::StageReporter> reporter;

    Fixture()
    {
        store->reset("run-1", "正在准备运行...", run::StoreRunState::Running, 5);
        run::StageReporter::Hooks hooks;
        // The hook captures this fixture by address, so a Fixture must stay where it was built and
        // must outlive any use of its reporter.
        hooks.flush = [this] { ++flushes; };
        hooks.active_company = [] { return std::string("票鹊科技"); };
        hooks.quota_style = QUOTA;
        reporter = std::make_shared<run::StageReporter>(store, std::move(hooks));
    }

    Json state() const { return store->snapshot(); }
};

TEST(StageReporter, WritesReachTheStoreAsTheFrontendSeesThem)
{
    Fixture f;
    auto& r = *f.reporter;
    r.log({ "运行", "run-class" }, "正在连接邮箱...");
    r.append_log("信息", "共匹配到 3 封邮件。", "done-class");
    r.set_progress_status(45, "正在识别发票...");
    r.set_progress(30); // progress only rises
    r.set_stat("emails", 3);
    // The two calls add up: 2 + 1 = 3. The "errors" stat is not written here and still has to show
    // up as 0 below.
    r.add_to_stat("invoices", 2);
    r.add_to_stat("invoices", 1);
    r.add_processed_invoice(Json { { "id", "a" } });
    r.add_error_invoice(Json { { "id", "b" } });
    // One category comes twice and the later one sorts first. The expected array holds two entries
    // with 打车 in front, so duplicates are dropped and the order is sorted, not that of arrival.
    for (char const* category : { "火车票", "打车", "火车票" })
        r.add_discovered_category(category);

    Json state = f.state();
    ASSERT_EQ(state["logs"].size(), 2u);
    EXPECT_EQ(state["logs"][0]["type"], "运行");
    EXPECT_EQ(state["logs"][0]["color"], "run-class");
    EXPECT_EQ(state["logs"][1]["color"], "done-class");
    EXPECT_EQ(state["progress"], 45);
    EXPECT_EQ(state["status_text"], "正在识别发票...");
    // Compares the whole object, so a stat key that nobody asked for fails the test as well.
    EXPECT_EQ(state["stats"], (Json { { "emails", 3 }, { "invoices", 3 }, { "errors", 0 } }));
    EXPECT_EQ(state["processed_invoices"], Json::array({ Json { { "id", "a" } } }));
    EXPECT_EQ(state["error_invoices"], Json::array({ Json { { "id", "b" } } }));
    EXPECT_EQ(state["new_categories"], Json::array({ "打车", "火车票" }));
    EXPECT_EQ(r.active_company(), "票鹊科技");
}

TEST(StageReporter, TheQuotaMarkSetsFlagMessageStatusAndItsLine)
{
    struct Case {
        char const* given;
        char const* shown;
    };
    // An empty message is replaced by the default text, while a given one is shown unchanged. Both
    // must reach the message, the status and the log line alike.
    for (auto const& c : { Case { "", "GLM API 额度已耗尽，请充值或更换可用的 API Key。" }, Case { "余额不足", "余额不足" } }) {
        SCOPED_TRACE(c.given);
        // Each case needs its own run, since the check below counts exactly one log line.
        Fixture f;
        f.reporter->mark_quota_exhausted(c.given);
        Json state = f.state();
        EXPECT_EQ(state["quota_exhausted"], true);
        EXPECT_EQ(state["quota_message"], c.shown);
        EXPECT_EQ(state["status_text"], c.shown);
        ASSERT_EQ(state["logs"].size(), 1u);
        EXPECT_EQ(state["logs"][0]["type"], "额度");
        EXPECT_EQ(state["logs"][0]["color"], "quota-class");
        EXPECT_EQ(state["logs"][0]["msg"], c.shown);
        EXPECT_TRUE(f.reporter->quota_exhausted());
        EXPECT_EQ(f.reporter->quota_message(), c.shown);
    }
    Fixture unmarked;
    EXPECT_FALSE(unmarked.reporter->quota_exhausted());
    EXPECT_EQ(unmarked.reporter->quota_message(), "");
}

TEST(StageReporter, RenamesAfterFilingRepointTheFiledEntries)
{
    Fixture f;
    auto& r = *f.reporter;
    r.add_processed_invoice(Json { { "id", "a" }, { "path", "/out/打车/20250905_打车_35.50_滴滴.pdf" } });
    r.add_processed_invoice(Json { { "id", "b" }, { "path", "/out/餐饮/./20250905_餐饮_88.00_食府.pdf" } });
    r.add_processed_invoice(Json { { "id", "c" } });
    // A rename, then a second one of the same file, and one of a file nobody lists.
    r.repoint_processed_invoices({ { "/out/打车/20250905_打车_35.50_滴滴.pdf", "/out/打车/tmp.pdf" },
        { "/out/打车/tmp.pdf", "/out/打车/0905-滴滴-01-发票_35.50元.pdf" }, { "/out/x.pdf", "/out/y.pdf" } });
    // The moves chain: the first entry goes to tmp.pdf and from there to its final name, so the
    // later move must look at the path the earlier one left. The second entry matches no move and
    // keeps even its "/./" spelling, and the third does not gain a path.
    Json entries = f.state()["processed_invoices"];
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["path"], "/out/打车/0905-滴滴-01-发票_35.50元.pdf");
    EXPECT_EQ(entries[0]["id"], "a");
    EXPECT_EQ(entries[1]["path"], "/out/餐饮/./20250905_餐饮_88.00_食府.pdf");
    EXPECT_FALSE(entries[2].contains("path"));
}

TEST(StageReporter, StopFlagCountsRangesAndFlushAreTheRunsOwn)
{
    Fixture f;
    auto& r = *f.reporter;
    EXPECT_FALSE(r.stop_requested());
    // The flag is set on the store behind the reporter's back, so stop_requested() has to ask the
    // store again and may not remember its earlier answer.
    f.store->update({ .stop_requested = true });
    EXPECT_TRUE(r.stop_requested());

    r.count_manual_check();
    r.count_manual_check();
    r.count_retention();
    auto counts = r.audit_counts();
    EXPECT_EQ(counts.manual_check, 2);
    EXPECT_EQ(counts.retention, 1);
    EXPECT_EQ(counts.raw_invoices, 0);

    EXPECT_EQ(r.raw_date_range(), "");
    r.set_date_ranges("2024-04-01 -> 2024-04-02", "SINCE 2024-04-01 / BEFORE 2024-04-03");
    EXPECT_EQ(r.raw_date_range(), "2024-04-01 -> 2024-04-02");
    EXPECT_EQ(r.imap_query_range(), "SINCE 2024-04-01 / BEFORE 2024-04-03");

    r.flush();
    r.flush();
    EXPECT_EQ(f.flushes, 2);

    // Without hooks: flushing does nothing and no company is known.
    run::StageReporter bare(f.store, {});
    bare.flush();
    EXPECT_EQ(bare.active_company(), "generic");
    // The hooks are optional but the store is not: a null store is refused at construction.
    EXPECT_THROW(run::StageReporter(nullptr, {}), core::InvalidArgument);
}

TEST(StageReporter, WritesAfterTheRunEndedAreDropped)
{
    Fixture f;
    f.store->terminalize(run::StoreRunState::Completed, "处理完成", "", "COMPLETED");
    // The snapshot is taken after the run ended and compared as a whole at the end, so a late
    // write to any part of it shows up.
    Json frozen = f.state();
    auto& r = *f.reporter;
    r.log({ "信息", "c" }, "late");
    r.set_stat("emails", 9);
    r.add_to_stat("invoices", 1);
    r.add_discovered_category("打车");
    r.add_processed_invoice(Json::object());
    r.mark_quota_exhausted("");
    r.set_progress_status(10, "late");
    EXPECT_EQ(f.state(), frozen);
}

// Stages write from several threads while the page polls: no change may be lost.
TEST(StageReporter, ChangesFromManyThreadsAreNeverLost)
{
    Fixture f;
    constexpr int THREADS = 4;
    constexpr int EACH = 200;
    {
        // A jthread joins in its destructor. The inner scope therefore ends only when all writers
        // are done, and the snapshot below sees the final state.
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&f, t] {
                for (int i = 0; i < EACH; ++i) {
                    // Four threads add 1 two hundred times each, which must give 800. Each thread
                    // repeats one category name of its own, so only 4 categories may remain.
                    f.reporter->add_to_stat("invoices", 1);
                    f.reporter->add_discovered_category("类别" + std::to_string(t));
                    f.reporter->log({ "信息", "c" }, "w" + std::to_string(t));
                    f.reporter->count_retention();
                    // Every tenth round also reads a snapshot, 20 per thread, so that reads and
                    // writes overlap.
                    if (i % 10 == 0)
                        (void)f.store->frontend_snapshot(Json::object(), "", "");
                }
            });
    }
    Json state = f.state();
    EXPECT_EQ(state["stats"]["invoices"], THREADS * EACH);
    EXPECT_EQ(state["new_categories"].size(), static_cast<size_t>(THREADS));
    EXPECT_EQ(state["logs"].size(), static_cast<size_t>(THREADS * EACH));
    EXPECT_EQ(f.reporter->audit_counts().retention, THREADS * EACH);
}

}
