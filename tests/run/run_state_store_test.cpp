/*
 * Checks the store that keeps a run's visible state as JSON. Reset starts a run, partial updates
 * and log or invoice additions change it, and terminalize freezes it until the next reset. Flags
 * such as is_running and can_stop are derived from the run state and the stop request. Accepted
 * changes are published to an optional event sink and an optional state sink, whose exceptions
 * must not reach the writer. Snapshots are copies, and the frontend variant is a trimmed view with
 * run details added.
 */
#include "run/run_state_store.h"

#include "core/failure.h"
#include "core/regex.h"

#include <gtest/gtest.h>

#include <future>

#include <stdexcept>

using namespace tallywick;
using core::Json;
using run::RunStateStore;

namespace {

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing with
// them also checks that the JSON keeps insertion order.
std::vector<std::string> keys_of(Json const& mapping)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : mapping.items())
        keys.push_back(key);
    return keys;
}

}

TEST(RunStateStore, InitialStateAndReset)
{
    // Read before any reset, so this is the idle state of a new store with all keys already
    // present.
    RunStateStore store;
    auto state = store.snapshot();
    EXPECT_EQ(keys_of(state),
        (std::vector<std::string> { "run_id", "progress", "status_text", "logs", "new_categories", "stats",
            "processed_invoices", "error_invoices", "is_running", "run_state", "last_error", "stop_requested",
            "can_stop", "quota_exhausted", "quota_message" }));
    EXPECT_EQ(state["status_text"], "等待任务开始...");
    EXPECT_EQ(state["run_state"], "idle");
    EXPECT_EQ(state["stats"], (Json { { "emails", 0 }, { "invoices", 0 }, { "errors", 0 } }));

    // The starting progress is clamped too: 250 is stored as 100.
    store.reset("r1", "正在准备运行...", run::StoreRunState::Running, 250);
    state = store.snapshot();
    EXPECT_EQ(state["run_id"], "r1");
    EXPECT_EQ(state["progress"], 100);
    EXPECT_EQ(state["is_running"], true);
    EXPECT_EQ(state["can_stop"], true);

    // Leaves a terminal flag, a reason and an error behind, which the next reset has to clear.
    store.terminalize(run::StoreRunState::Failed, "处理失败", "boom", "X");
    store.reset("r2", "等", run::StoreRunState::Finalizing, 5);
    EXPECT_FALSE(store.is_terminal());
    EXPECT_EQ(store.terminal_reason(), "");
    state = store.snapshot();
    EXPECT_EQ(state["run_id"], "r2");
    EXPECT_EQ(state["is_running"], true);
    EXPECT_EQ(state["can_stop"], false);
    EXPECT_EQ(state["last_error"], "");
    // Progress may drop here because reset starts a new run; the rule that it never falls holds
    // within one run.
    EXPECT_EQ(state["progress"], 5);
}

TEST(RunStateStore, ProgressIsClampedAndNeverFalls)
{
    struct Case {
        std::vector<int> updates;
        int expected;
    };
    // A value is first clamped to 0..100 and then kept only if it is not below the current one. So
    // -5 on a fresh run gives 0, but after 20 it leaves 20.
    Case const cases[] = {
        { { 45, 30 }, 45 },
        { { 150 }, 100 },
        { { -5 }, 0 },
        { { 20, -5 }, 20 },
        { { 10, 30, 45, 90 }, 90 },
    };
    for (auto const& c : cases) {
        RunStateStore store;
        store.reset("r");
        // Fields not named in the initializer stay unset, and unset fields leave the stored values
        // alone.
        for (int p : c.updates)
            store.update({ .progress = p });
        EXPECT_EQ(store.snapshot()["progress"], c.expected);
    }
}

TEST(RunStateStore, FlagsAndListsFollowTheirRules)
{
    RunStateStore store;
    store.reset("r");
    // A stop request does not end the run: is_running stays true, but can_stop turns false so that
    // a stop is not offered twice.
    store.update({ .run_state = run::StoreRunState::Running, .stop_requested = true });
    auto state = store.snapshot();
    EXPECT_EQ(state["is_running"], true);
    EXPECT_EQ(state["can_stop"], false);

    // An explicit false differs from an unset field: it withdraws the request and makes stopping
    // possible again.
    store.update({ .stop_requested = false });
    EXPECT_EQ(store.snapshot()["can_stop"], true);
    // Finalizing still counts as running but can no longer be stopped, even with no stop request
    // pending.
    store.update({ .run_state = run::StoreRunState::Finalizing });
    state = store.snapshot();
    EXPECT_EQ(state["is_running"], true);
    EXPECT_EQ(state["can_stop"], false);

    // Categories are treated as a set: the duplicate is dropped and the rest come back sorted, not
    // in the order given.
    store.update({ .categories = std::vector<std::string> { "火车票", "打车", "火车票" } });
    EXPECT_EQ(store.snapshot()["new_categories"], (Json { "打车", "火车票" }));

    Json stats { { "emails", 3 }, { "invoices", 1 }, { "errors", 0 } };
    Json processed = Json::array({ Json { { "name", "a.pdf" } } });
    store.update({ .statistics = stats, .processed_invoices = processed });
    // Changes the caller's object after the update to prove that the store holds its own copy. The
    // error entry below gets the same test.
    processed[0]["name"] = "changed";
    state = store.snapshot();
    EXPECT_EQ(state["stats"], stats);
    EXPECT_EQ(state["processed_invoices"][0]["name"], "a.pdf");

    Json entry { { "file", "b.pdf" } };
    store.add_error(entry);
    entry["file"] = "mutated";
    EXPECT_EQ(store.snapshot()["error_invoices"], Json::array({ Json { { "file", "b.pdf" } } }));

    // A snapshot is a copy: changing it leaves the store alone.
    state["status_text"] = "hacked";
    EXPECT_NE(store.snapshot()["status_text"], "hacked");
}

TEST(RunStateStore, RunStateTextsGoBothWays)
{
    std::pair<run::StoreRunState, char const*> const cases[] = {
        { run::StoreRunState::Idle, "idle" },
        { run::StoreRunState::Running, "running" },
        { run::StoreRunState::Finalizing, "finalizing" },
        { run::StoreRunState::Completed, "completed" },
        { run::StoreRunState::Failed, "failed" },
    };
    for (auto const& [state, text] : cases) {
        EXPECT_EQ(run::store_run_state_text(state), text);
        EXPECT_EQ(run::parse_store_run_state(text), state);
    }
    // Parsing is exact: no trimming, no case folding, and stage names of the run lifecycle such as
    // scanning are not store states.
    for (char const* text : { "", "Running", "scanning", "created", " idle" })
        EXPECT_EQ(run::parse_store_run_state(text), std::nullopt) << text;
    // What the page reads is the text.
    RunStateStore store;
    store.reset("r", "x", run::StoreRunState::Finalizing, 5);
    EXPECT_EQ(store.snapshot()["run_state"], "finalizing");
    EXPECT_EQ(store.snapshot()["is_running"], true);
    EXPECT_EQ(store.snapshot()["can_stop"], false);
}

TEST(RunStateStore, LogEntriesCarryTimeTypeColorAndMessage)
{
    // The application names the class of lines whose writer gives none.
    RunStateStore store({}, {}, "text-slate-700");
    store.reset("r");
    store.append_log("信息", "开始");
    store.append_log("停止", "已请求停止", "text-amber-600");
    auto logs = store.snapshot()["logs"];
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(keys_of(logs[0]), (std::vector<std::string> { "time", "type", "color", "msg" }));
    // The pattern must match the whole text, so the time is exactly [HH:MM:SS] with its brackets.
    EXPECT_TRUE(core::Regex(R"(\[\d\d:\d\d:\d\d\])").full_match(logs[0]["time"].get<std::string>()));
    EXPECT_EQ(logs[0]["color"], "text-slate-700");
    EXPECT_EQ(logs[1]["type"], "停止");
    EXPECT_EQ(logs[1]["color"], "text-amber-600");
    EXPECT_EQ(logs[1]["msg"], "已请求停止");
}

TEST(RunStateStore, TerminalStoreIgnoresLateWrites)
{
    int published = 0;
    // Counts calls of the state sink, to show later that ignored writes are not published either.
    RunStateStore store({}, [&](Json const&) { ++published; });
    store.reset("r");
    store.update({ .progress = 45, .run_state = run::StoreRunState::Running });
    store.terminalize(run::StoreRunState::Completed, "处理完成", "", "COMPLETED", run::make_log_entry("完成", "处理循环已完成。", "text-emerald-400"));
    // Taken after terminalize, so it includes the closing log entry passed to that call.
    auto frozen = store.snapshot();
    int published_at_terminal = published;

    // From here each kind of write is tried on the terminal store, including a second terminalize
    // with another outcome. None may change the state or the reason.
    store.update({ .progress = 10, .status_text = "late", .run_state = run::StoreRunState::Running, .last_error = "late" });
    store.append_log("信息", "late line");
    store.add_processed(Json { { "late", true } });
    store.add_error(Json { { "late", true } });
    store.terminalize(run::StoreRunState::Failed, "处理失败", "late", "LATE");
    store.terminal(run::StoreRunState::Failed, "处理失败", "late");

    EXPECT_EQ(store.snapshot(), frozen);
    EXPECT_EQ(published, published_at_terminal);
    EXPECT_EQ(store.terminal_reason(), "COMPLETED");
    // Completion forces progress to 100, although the last update left it at 45.
    EXPECT_EQ(frozen["progress"], 100);
    EXPECT_EQ(frozen["run_state"], "completed");
    EXPECT_EQ(frozen["is_running"], false);
    EXPECT_EQ(frozen["can_stop"], false);
    EXPECT_EQ(frozen["logs"].back()["msg"], "处理循环已完成。");
}

TEST(RunStateStore, TerminalizeFailedProgressAndRefusedStates)
{
    struct Case {
        int progress;
        int expected;
    };
    // A failed run is capped at 99 so that it never looks finished: 100 becomes 99, while 45 and
    // 99 stay.
    for (auto c : { Case { 100, 99 }, Case { 45, 45 }, Case { 99, 99 } }) {
        RunStateStore store;
        store.reset("r");
        store.update({ .progress = c.progress, .run_state = run::StoreRunState::Finalizing });
        Json stats { { "emails", 7 }, { "invoices", 0 }, { "errors", 2 } };
        // The empty optional means no closing log entry; the statistics given last replace the
        // stored ones.
        store.terminalize(run::StoreRunState::Failed, "邮箱登录失败", "错误 [X]", "IMAP_LOGIN_FAILED", std::nullopt, stats);
        auto state = store.snapshot();
        EXPECT_EQ(state["progress"], c.expected);
        EXPECT_EQ(state["last_error"], "错误 [X]");
        EXPECT_EQ(state["status_text"], "邮箱登录失败");
        EXPECT_EQ(state["stats"], stats);
        EXPECT_EQ(store.terminal_reason(), "IMAP_LOGIN_FAILED");
    }

    RunStateStore store;
    store.reset("r");
    auto before = store.snapshot();
    // Non-terminal states are refused before anything is written, so the snapshot stays equal and
    // the store remains open for updates.
    for (auto state : { run::StoreRunState::Running, run::StoreRunState::Idle, run::StoreRunState::Finalizing }) {
        try {
            store.terminalize(state, "x");
            ADD_FAILURE() << "accepted " << run::store_run_state_text(state);
        } catch (core::InvalidArgument const& e) {
            EXPECT_STREQ(e.what(), "terminal state must be completed or failed");
        }
    }
    EXPECT_EQ(store.snapshot(), before);
    EXPECT_FALSE(store.is_terminal());
}

TEST(RunStateStore, FrontendSnapshotCarriesTheLastTwentyLines)
{
    RunStateStore store;
    store.reset("r");
    for (int i = 0; i < 25; ++i)
        store.append_log("信息", "line " + std::to_string(i));
    store.add_processed(Json { { "a", 1 } });
    Json identity { { "revision", "abc" } };
    auto snap = store.frontend_snapshot(identity, "2026-01-01 -> 2026-01-31", "SINCE 01-Jan-2026 / BEFORE 01-Feb-2026");
    // Compared with the full snapshot, the run id and both invoice lists are left out, though an
    // invoice was added above. The three values passed in come last.
    EXPECT_EQ(keys_of(snap),
        (std::vector<std::string> { "progress", "status_text", "logs", "new_categories", "stats", "is_running",
            "run_state", "last_error", "stop_requested", "can_stop", "quota_exhausted", "quota_message",
            "build_identity", "raw_date_range", "imap_query_range" }));
    ASSERT_EQ(snap["logs"].size(), 20u);
    EXPECT_EQ(snap["logs"].front()["msg"], "line 5");
    EXPECT_EQ(snap["logs"].back()["msg"], "line 24");
    EXPECT_EQ(snap["build_identity"], identity);
    EXPECT_EQ(snap["raw_date_range"], "2026-01-01 -> 2026-01-31");
    EXPECT_EQ(store.snapshot()["logs"].size(), 25u);
}

TEST(RunStateStore, SinkFailuresAreSwallowedAndTheEventSinkRunsOutsideTheLock)
{
    std::vector<int> state_progress;
    std::vector<int> event_progress;
    // The event sink needs the store, which does not exist yet when the lambda is written. The
    // pointer is set before reset, the first call that publishes.
    RunStateStore* self = nullptr;
    RunStateStore store(
        [&](Json const& state) {
            event_progress.push_back(state["progress"].get<int>());
            // Another thread can take the store's lock: the event sink is called after it
            // was released (a recursive lock would let this very thread in regardless).
            auto other = std::async(std::launch::async, [&] { return self->snapshot()["progress"].get<int>(); });
            // A bounded wait turns a lock still held by the store into a test failure, where get
            // alone would block.
            ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            EXPECT_EQ(other.get(), state["progress"].get<int>());
        },
        [&](Json const& state) {
            state_progress.push_back(state["progress"].get<int>());
            // Throws after recording. The event sink still receives all three values, so a failing
            // state sink does not stop the other one.
            throw std::runtime_error("state sink");
        });
    self = &store;
    store.reset("r");
    store.update({ .progress = 30 });
    store.update({ .progress = 45 });
    EXPECT_EQ(store.snapshot()["progress"], 45);
    // One publication for each write: 0 from reset, then the two updates.
    EXPECT_EQ(state_progress, (std::vector<int> { 0, 30, 45 }));
    EXPECT_EQ(event_progress, (std::vector<int> { 0, 30, 45 }));

    // The same guarantee for the event sink: its exception does not reach the caller, and the
    // update is kept.
    RunStateStore throwing_events([](Json const&) { throw std::logic_error("event sink"); });
    throwing_events.reset("r");
    throwing_events.update({ .status_text = "ok" });
    EXPECT_EQ(throwing_events.snapshot()["status_text"], "ok");
}
