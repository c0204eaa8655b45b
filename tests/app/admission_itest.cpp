// Run admission and control of InvoiceAppAPI with the real settings store on a real
// Secret Service, real folders and the real run spine.

#include "app/app_api.h"
#include "tests/support/app_api_test_access.h"
#include "app/build_identity.h"
#include "app/diagnostics.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/time_format.h"
#include "platform/secret_store.h"
#include "run/run_lifecycle.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <system_error>
#include <thread>

namespace tallywick::app {
namespace {

using Access = InvoiceAppAPITestAccess;

namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

// Forty hexadecimal digits. Admissions with this value start, while the seven-digit "abc1234" used
// further down makes them fail.
constexpr char const* REVISION = "0123456789abcdef0123456789abcdef01234567";
// The mixed case is part of the checks: the request must carry "qq" and "qq.com" in lower case,
// the stored settings must keep this spelling, and the secrets test searches for both spellings.
constexpr char const* EMAIL = "Reimburse.Me@QQ.com";
constexpr char const* AUTH_CODE = "authcode-7f3a9e";
constexpr char const* API_KEY = "sk-apikey-91c2d4e8";

// What the tests' mailbox answers to every login.
class ConnectRefused : public core::Failure {
public:
    // The second argument comes back as the store's terminal_reason. The third comes back in
    // last_error, followed by that code in square brackets.
    ConnectRefused()
        : core::Failure("ConnectRefused", "TEST_CONNECT_REFUSED", "测试邮箱拒绝连接。", "refused by the test")
    {
    }
};

// Waits for a condition with a generous bound.
template<typename Condition>
bool eventually(Condition condition)
{
    // The steady clock keeps the bound at thirty seconds even when the wall clock is set during
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the deadline catches a condition that came true during the last sleep.
    return condition();
}

// A gate the test opens: connect waits on it, so a run stays in its first stage.
struct Gate {
    // Guards both flags. The run's thread sets entered and waits for open, while the test thread
    // does the reverse, so neither flag may be read without the lock.
    std::mutex mutex;
    std::condition_variable cv;
    bool open { false };
    bool entered { false };

    // Has no time limit, so a test must call release before it waits for the worker to end. The
    // gate never closes again: a call after release returns at once, because the predicate is
    // checked before sleeping.
    void wait()
    {
        std::unique_lock lock(mutex);
        entered = true;
        // Both directions share one condition variable, so waiters of either flag are woken and
        // each checks its own predicate again.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Returns false after thirty seconds without a run arriving at the gate, so the calling test
    // fails instead of hanging.
    bool reached()
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
    }
};

// Keeps the order of the log, which the tests rely on when they take back() as the latest message.
// An entry without "msg" still yields an empty string, so the result has one item per entry.
std::vector<std::string> log_messages(Json const& logs)
{
    std::vector<std::string> out;
    for (auto const& entry : logs)
        out.push_back(entry.value("msg", ""));
    return out;
}

// Compares whole messages, not parts of them. The cast turns the signed result of std::count into
// the unsigned type the tests compare with 1u.
size_t count_of(std::vector<std::string> const& list, std::string const& item)
{
    return static_cast<size_t>(std::count(list.begin(), list.end(), item));
}

// Every file below the folder, as text.
std::string all_text_below(fs::path const& dir)
{
    std::string text;
    std::error_code ec;
    // A missing folder counts as empty text, so a caller can join folders that a run may not have
    // made.
    if (!fs::exists(dir, ec))
        return text;
    // The newline after each file keeps the end of one file and the start of the next from reading
    // as one piece of text in a search.
    for (auto const& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            text += core::read_file(entry.path()) + "\n";
    return text;
}

// Gives each test its own root folder, settings store and API options. The lambdas from options()
// and the log sink hold a pointer to the fixture. The tests therefore keep the API object as a
// local, which is gone before the fixture's members are.
class Admission : public ::testing::Test {
protected:
    // Has to stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir root;
    fs::path settings_file = root / "settings" / "user_settings.json";
    fs::path data_dir = root / "data";
    fs::path save_dir = root / "out" / "发票";
    std::shared_ptr<UserSettingsStore> store;
    // The resolver reads this at every call, so a test can change the revision between two starts
    // on the same API object.
    std::string revision = REVISION;
    std::function<void()> connect_hook; // runs inside connect when set
    // A copy of the inputs from the latest admission that reached the dependencies builder. It
    // stays empty when admission ends before that, so tests check has_value or start a run first.
    std::optional<StageActionInputs> seen_inputs;
    // Runs after seen_inputs is recorded and before the real dependencies are built. Throwing from
    // it makes the admission fail with WORKER_START_FAILED.
    std::function<void()> builder_hook;
    std::vector<std::string> core_log_lines;
    // Log lines can arrive from the worker thread as well as the test thread, so both the sink and
    // the secrets test take this lock.
    std::mutex core_log_mutex;

    void SetUp() override
    {
        // Comes before the store is made, because the store is handed the system secret store.
        test_support::shared_secret_service_session();
        // The path is set through a free function, not on an API object, so it would carry over
        // into the next test. SetUp and TearDown both clear it, which makes a run interactive
        // unless its test sets a context file.
        set_explicit_run_context_path("");
        store = std::make_shared<UserSettingsStore>(settings_file, std::vector<fs::path> {}, platform::system_secret_store());
        core::set_log_sink([this](core::LogLevel, std::string const& line) {
            std::lock_guard lock(core_log_mutex);
            core_log_lines.push_back(line);
        });
    }

    void TearDown() override
    {
        // The sink captures the fixture, so it is taken away before the fixture is destroyed.
        core::set_log_sink({});
        set_explicit_run_context_path("");
    }

    // Everything is the real thing except the mailbox connection, which dependencies_builder
    // replaces. Tests change single fields of the returned value before they construct the API.
    InvoiceAppAPI::Options options()
    {
        InvoiceAppAPI::Options o;
        o.revision_resolver = [this] { return revision; };
        o.settings_store = store;
        o.runtime_data_dir = data_dir;
        o.packaged_diagnostics_dir = root / "packaged";
        o.default_save_path = root / "desktop" / "发票整理";
        o.packaged = true;
        o.build_identity = default_build_identity();
        // With packaged set, the default identity alone is refused at construction, as the last
        // test shows. The added identity_path is what lets these options through.
        o.build_identity->emplace("identity_path", "/test/identity.json");
        o.dependencies_builder = [this](StageActionInputs const& inputs) {
            // Recorded before the hook runs, so the inputs are there for the test even when the
            // hook throws.
            seen_inputs = inputs;
            if (builder_hook)
                builder_hook();
            RunBuild build = build_run_dependencies(inputs);
            // No test reaches a mail server: connect waits on the hook when one is set,
            // then refuses, unless a stop is pending (the run then stops cleanly).
            auto hook = connect_hook;
            // The closure below takes its own shared ownership of the reporter, because it is
            // called after this builder has returned and must not depend on the inputs reference.
            std::shared_ptr<run::StageReporter> reporter = inputs.reporter;
            // Holds a copy of connect_hook taken when the run was built. Changing the member later
            // affects the next run, not the one in progress.
            build.dependencies.connect = [hook, reporter](run::RunRequest const&) -> run::MailSession {
                if (hook)
                    hook();
                // Asked after the hook, so a stop requested while the run waits at a gate is seen
                // here. The empty session then leads to a cancelled run instead of a failed one.
                if (reporter->stop_requested())
                    return run::MailSession {};
                throw ConnectRefused();
            };
            return build;
        };
        return o;
    }

    // An empty save argument stands for the fixture's save_dir. The default dates cover March 2024
    // with both days included, so the request's exclusive end becomes 2024-04-01.
    Json start(InvoiceAppAPI& api, std::string date_from = "2024-03-01", std::string date_to = "2024-03-31",
        std::string save = {})
    {
        return api.start_processing("只收差旅发票", save.empty() ? save_dir.string() : save, date_from, date_to, EMAIL,
            AUTH_CODE, API_KEY);
    }

    static std::string answer_text(Json const& reply) { return reply.value("message", ""); }
};

// One API object serves all the cases, which works only because a refused start leaves the
// lifecycle able to begin again.
TEST_F(Admission, RefusalsChangeNothing)
{
    InvoiceAppAPI api(options());
    struct Case {
        char const* name;
        char const* email;
        char const* auth;
        char const* key;
        char const* from;
        char const* to;
        char const* message;
    };
    // The date cases differ in what is wrong: "2024-3-01" has a one-digit month, 2024-02-30 has
    // the right shape but February 2024 ends on the 29th, and the full-width digits look like a
    // year without being ASCII digits. The reversed pair is well formed on both sides and one day
    // apart.
    Case const cases[] = {
        { "no address", "", AUTH_CODE, API_KEY, "", "", "缺少必要凭证，请填写邮箱、授权码和 API Key" },
        { "blank code", EMAIL, "  ", API_KEY, "", "", "缺少必要凭证，请填写邮箱、授权码和 API Key" },
        { "no key", EMAIL, AUTH_CODE, "", "", "", "缺少必要凭证，请填写邮箱、授权码和 API Key" },
        { "short start", EMAIL, AUTH_CODE, API_KEY, "2024-3-01", "", "开始日期格式必须为 YYYY-MM-DD" },
        { "no such day", EMAIL, AUTH_CODE, API_KEY, "2024-02-30", "", "开始日期格式必须为 YYYY-MM-DD" },
        { "wide digits", EMAIL, AUTH_CODE, API_KEY, "２０２４-01-01", "", "开始日期格式必须为 YYYY-MM-DD" },
        { "no such month", EMAIL, AUTH_CODE, API_KEY, "", "2024-13-01", "结束日期格式必须为 YYYY-MM-DD" },
        { "reversed", EMAIL, AUTH_CODE, API_KEY, "2024-03-02", "2024-03-01", "开始日期不能晚于结束日期" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = api.start_processing("", save_dir.string(), c.from, c.to, c.email, c.auth, c.key);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(answer_text(reply), c.message);
        // A refusal is not a failed run: the state stays idle, whereas the admission failures in
        // the next tests end in "failed".
        EXPECT_EQ(Access::text(api, "run_state"), "idle");
        EXPECT_TRUE(Access::lifecycle(api).can_begin());
        EXPECT_FALSE(fs::exists(data_dir));
        EXPECT_FALSE(fs::exists(save_dir));
        EXPECT_FALSE(fs::exists(settings_file));
    }
    // Checked once after the loop, because a line written by one of the refusals would have
    // created the file.
    EXPECT_FALSE(fs::exists(root / "packaged" / "packaged_5p_diag.jsonl"));
}

TEST_F(Admission, AnUntrustedRevisionFailsTheAdmissionAndLeavesNothingBehind)
{
    Json before = default_user_settings();
    before["email"] = "old@163.com";
    before["company"] = "旧公司";
    store->save(before);
    // The raw file text is kept, so the later comparison notices even a rewrite that loads to the
    // same settings.
    std::string file_before = core::read_file(settings_file);
    // A folder of the user's that admission must not touch.
    fs::create_directories(root / "out");
    core::write_file_atomic(root / "out" / "keep.txt", "mine");

    // One resolver returns a value of the wrong length and the other throws. Both must end with
    // the same reason code and the same message.
    for (auto const& [name, resolver] : std::vector<std::pair<char const*, std::function<std::string()>>> {
             { "seven digits", [] { return std::string("abc1234"); } },
             { "resolver throws", []() -> std::string { throw RevisionUnavailable(); } },
         }) {
        SCOPED_TRACE(name);
        auto o = options();
        o.revision_resolver = resolver;
        InvoiceAppAPI api(std::move(o));
        auto reply = start(api);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(answer_text(reply), "后台任务启动失败");

        // The admission got far enough to open a run, so the page shows a failed run with a
        // reason, unlike the idle state after a refusal.
        EXPECT_EQ(Access::text(api, "run_state"), "failed");
        EXPECT_EQ(Access::text(api, "status_text"), "启动失败");
        std::string error = Access::text(api, "last_error");
        EXPECT_TRUE(error.ends_with("[TRUSTED_REVISION_UNAVAILABLE]")) << error;
        EXPECT_EQ(error, "当前程序缺少可信构建版本信息。 [TRUSTED_REVISION_UNAVAILABLE]");
        EXPECT_EQ(Access::events(api).store()->terminal_reason(), "TRUSTED_REVISION_UNAVAILABLE");
        auto messages = log_messages(Access::state(api)["logs"]);
        ASSERT_FALSE(messages.empty());
        // The last log line is the page's last_error behind a fixed prefix, so the log and the
        // page cannot tell different reasons.
        EXPECT_EQ(messages.back(), "System exception: " + error);

        EXPECT_EQ(core::read_file(settings_file), file_before);
        EXPECT_FALSE(fs::exists(data_dir)) << "staging folders made by admission are gone";
        EXPECT_FALSE(fs::exists(save_dir));
        // The out folder existed before and save_dir lies inside it. Cleaning up must remove the
        // child without touching its neighbours.
        EXPECT_EQ(core::read_file(root / "out" / "keep.txt"), "mine");
        EXPECT_TRUE(Access::lifecycle(api).can_begin());
        EXPECT_FALSE(api.worker_alive());
        // The failed run's handle stays available after the cleanup. The assertion stops the test
        // here, since the next line dereferences the pointer.
        ASSERT_NE(Access::admission(api).active_handle(), nullptr);
        EXPECT_EQ(Access::admission(api).active_handle()->state(), run::RunState::Failed);
    }
}

// A controlled run writes monitoring events from its first store change on; a failed
// admission must still take away every folder it made, and only what it made.
TEST_F(Admission, AFailedControlledAdmissionRemovesTheRunFoldersItMade)
{
    // What lies below the run root before the start: nothing, an events file from an earlier run,
    // or a plain file where the monitoring folder would go.
    enum class Before { Nothing, EarlierEvents, FileForMonitoring };
    struct Case {
        char const* name;
        bool bad_revision; // else the stage actions fail to build
        Before before;
    };
    Case const cases[] = {
        { "untrusted revision", true, Before::Nothing },
        { "stage actions fail", false, Before::Nothing },
        { "earlier events stay", true, Before::EarlierEvents },
        { "a file where the monitoring folder goes", false, Before::FileForMonitoring },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        if (c.bad_revision)
            o.revision_resolver = [] { return std::string("abc1234"); };
        InvoiceAppAPI api(std::move(o));
        // Skipped for the bad revision cases, since their resolver would make this first start
        // fail as well.
        if (!c.bad_revision) {
            // An interactive run has ended first: the failed admission must show over it.
            ASSERT_EQ(answer_text(start(api)), "任务已启动");
            // The first run has to be over before the next start, which would otherwise be
            // answered with "already running" and never reach the failure under test.
            Access::worker(api).wait();
            ASSERT_EQ(Access::text(api, "status_text"), "处理失败");
            // Set only after the first run, which needs the builder to succeed.
            builder_hook = [] { throw std::runtime_error("building the stage actions failed"); };
        }

        TempDir area;
        fs::path run_root = area / "runs" / "qa-9";
        fs::path context_file = area / "ctx" / "ctx.json";
        // The context file sits in ctx, beside runs and not inside it. The whole runs folder is
        // then admission's own work in the Nothing cases and can be expected to vanish.
        fs::create_directories(context_file.parent_path());
        core::write_file_atomic(context_file, R"({"run_root": ")" + run_root.string() + R"("})");
        // Set after the interactive run, so only the coming start is a controlled one.
        set_explicit_run_context_path(context_file.string());
        fs::path earlier = run_root / "monitoring" / "run_state_events.jsonl";
        std::string const earlier_line = "{\"from_state\":\"idle\",\"to_state\":\"running\"}\n";
        if (c.before == Before::EarlierEvents) {
            fs::create_directories(earlier.parent_path());
            core::write_file_atomic(earlier, earlier_line);
        } else if (c.before == Before::FileForMonitoring) {
            fs::create_directories(run_root);
            // A regular file of that name means no folder can be created at the same path, so the
            // monitoring files cannot be written.
            core::write_file_atomic(run_root / "monitoring", "not a folder");
        }

        auto reply = start(api);
        // Cleared at once, because the next case may begin with a run that has to get through the
        // builder.
        builder_hook = nullptr;
        EXPECT_EQ(answer_text(reply), "后台任务启动失败");
        EXPECT_EQ(Access::text(api, "run_state"), "failed");
        EXPECT_EQ(Access::text(api, "status_text"), "启动失败");

        switch (c.before) {
        case Before::Nothing:
            // Both qa-9 and its parent runs were missing before, so both must be gone. On failure
            // the text of the files left behind is printed.
            EXPECT_FALSE(fs::exists(area / "runs")) << all_text_below(area / "runs");
            break;
        case Before::EarlierEvents:
            ASSERT_TRUE(fs::is_regular_file(earlier));
            // Only the beginning is compared: events of the failed run may follow, but the earlier
            // line must still come first and unchanged.
            EXPECT_TRUE(core::read_file(earlier).starts_with(earlier_line));
            break;
        case Before::FileForMonitoring:
            // The user's file survives with its content, so cleanup must not take a path for its
            // own just because the name matches.
            EXPECT_EQ(core::read_file(run_root / "monitoring"), "not a folder");
            break;
        }
        for (char const* made : { "output", "staging", "diagnostics", "temp" })
            EXPECT_FALSE(fs::exists(run_root / made)) << made;
        EXPECT_TRUE(fs::is_regular_file(context_file));
        set_explicit_run_context_path("");
    }
}

// The external run identifier comes from the run-context file; the run's own folders
// stay below the run root whatever it holds.
TEST_F(Admission, TheRunsFoldersStayBelowTheRunRoot)
{
    // In the first identifier the dots and slashes are reduced so that "../../escape/x" gives the
    // single name part "escape-x". "qa 7" and "qa-7" give the same prefix, and the rest of the
    // folder name follows the final dash.
    std::pair<char const*, char const*> const cases[] = {
        { "../../escape/x", "escape-x-" },
        { "qa 7", "qa-7-" },
        { "qa-7", "qa-7-" },
    };
    for (auto const& [external, prefix] : cases) {
        SCOPED_TRACE(external);
        TempDir area;
        fs::path run_root = area / "runs" / "r";
        fs::path context_file = area / "ctx.json";
        Json context = Json::object();
        context["run_root"] = run_root.string();
        context["run_id"] = external;
        // Written through the JSON library, so the identifier is quoted properly whatever
        // characters it holds.
        core::write_file_atomic(context_file, core::dump_json(context));
        set_explicit_run_context_path(context_file.string());

        InvoiceAppAPI api(options());
        ASSERT_EQ(answer_text(start(api)), "任务已启动");
        Access::worker(api).wait();
        fs::path temp = Access::admission(api).active_temp_folder();
        // Comparing the parent with run_root / "temp" proves that the folder is a direct child,
        // which a check of the prefix alone would not.
        EXPECT_EQ(temp.parent_path(), run_root / "temp");
        EXPECT_TRUE(temp.filename().string().starts_with(prefix)) << temp;
        EXPECT_EQ(Access::admission(api).active_handle()->staging_dir().parent_path(), run_root / "staging");
        // Joined to area/runs/r, the first identifier would lead to area/escape/x, so this is
        // where a run that left its root would show up.
        EXPECT_FALSE(fs::exists(area / "escape"));
        set_explicit_run_context_path("");
    }
}

TEST_F(Admission, AFailureAfterTheSettingsWereSavedPutsThemBack)
{
    struct Case {
        char const* name;
        bool file_before;
    };
    for (auto const& c : { Case { "settings existed", true }, Case { "no settings before", false } }) {
        SCOPED_TRACE(c.name);
        // The first case leaves its settings behind, so the store is cleared and the file removed
        // before the second case claims there were none.
        if (fs::exists(settings_file))
            store->clear();
        fs::remove(settings_file);
        Json before = default_user_settings();
        before["email"] = "old@163.com";
        before["auth_code"] = "old-code";
        if (c.file_before)
            store->save(before);
        // Taken through load, so the later comparison covers the settings as the application sees
        // them, auth_code included.
        Json loaded_before = store->load();
        // The user's own save folder, with a file in it, already exists.
        fs::create_directories(save_dir);
        // The save folder is older than the run, so undoing the admission must leave both the
        // folder and this file in place.
        core::write_file_atomic(save_dir / "old.pdf", "pdf");

        builder_hook = [] { throw std::runtime_error("building the stage actions failed"); };
        InvoiceAppAPI api(options());
        auto reply = start(api);
        EXPECT_EQ(answer_text(reply), "后台任务启动失败");
        EXPECT_EQ(Access::text(api, "last_error"), "后台任务启动失败，请重试。 [WORKER_START_FAILED]");
        EXPECT_EQ(Access::events(api).store()->terminal_reason(), "WORKER_START_FAILED");
        if (c.file_before) {
            EXPECT_EQ(store->load(), loaded_before);
        } else {
            // With nothing saved before, a fresh load must not show the address that was typed in
            // for the failed start.
            EXPECT_EQ(store->load().value("email", ""), "");
        }
        EXPECT_EQ(core::read_file(save_dir / "old.pdf"), "pdf");
        EXPECT_FALSE(fs::exists(data_dir));
        builder_hook = nullptr;
    }
}

// A job left by an earlier run is set aside while a run is admitted and comes back,
// untouched, when the admission fails: whether the failure comes before the new run's
// audit starts (its finalization must not await the earlier job as its own) or after.
TEST_F(Admission, AFailedAdmissionPutsTheEarlierTruthAuditJobBack)
{
    struct Case {
        char const* name;
        bool bad_revision; // else the worker thread cannot start
        char const* last_error;
    };
    // The two failures lie on either side of the start of the audit. A worker thread that cannot
    // start fails after it, and an untrusted revision fails before it, which the check of
    // own_index at the end confirms.
    Case const cases[] = {
        { "the worker thread cannot start", false, "后台任务启动失败，请重试。 [WORKER_START_FAILED]" },
        { "untrusted revision", true, "当前程序缺少可信构建版本信息。 [TRUSTED_REVISION_UNAVAILABLE]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the API object, whose thread starter holds a reference to it, so it
        // outlives that object.
        bool out_of_threads = false;
        auto o = options();
        o.worker_thread_starter = [&out_of_threads](std::string name, std::function<void()> body) {
            // The same error std::thread reports when the system cannot give it another thread.
            if (out_of_threads)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return core::start_named_thread(std::move(name), std::move(body));
        };
        InvoiceAppAPI api(std::move(o));
        // An interactive run has ended first.
        ASSERT_EQ(answer_text(start(api)), "任务已启动");
        Access::worker(api).wait();

        TempDir area;
        fs::path run_root = area / "runs" / "qa-4";
        fs::path context_file = area / "ctx" / "ctx.json";
        fs::create_directories(context_file.parent_path());
        core::write_file_atomic(context_file, R"({"run_root": ")" + run_root.string() + R"("})");
        set_explicit_run_context_path(context_file.string());
        auto& diagnostics = Access::diagnostics(api);
        // Started directly on the diagnostics object under its own run id, which leaves the state
        // an earlier run would leave behind.
        diagnostics.truth_audit_start(EMAIL, AUTH_CODE, "2024-02-01", "2024-02-29", "earlier-run");
        fs::path earlier_index = run_root / "monitoring" / "quarantined" / "earlier-run" / "truth_audit_index.json";
        // The index file marks the end of the earlier job. Waiting for it keeps that job from
        // still writing while the new admission sets it aside.
        ASSERT_TRUE(eventually([&] { return fs::exists(earlier_index); })) << "the earlier job has finished";

        if (c.bad_revision)
            revision = "abc1234";
        // Switched on only now, because the interactive run above needed its worker thread.
        out_of_threads = !c.bad_revision;
        auto reply = start(api);
        // Restored for the next case, whose interactive run must be admitted.
        revision = REVISION;
        EXPECT_EQ(answer_text(reply), "后台任务启动失败");
        EXPECT_EQ(Access::text(api, "status_text"), "启动失败");
        EXPECT_EQ(Access::text(api, "last_error"), c.last_error) << "no finalizer failure from the earlier job";
        // The id is back to the earlier job, not the failed run's and not empty, so its result can
        // still be found.
        EXPECT_EQ(diagnostics.truth_audit_run_id(), std::optional<std::string>("earlier-run"));

        // The failed run's own audit ran and was awaited by its finalization, or never began.
        std::string failed_run = Access::admission(api).active_handle()->run_id();
        fs::path own_index = run_root / "monitoring" / "quarantined" / failed_run / "truth_audit_index.json";
        // Expected true for the thread failure, where the run's audit had begun and was waited
        // for, and false for the bad revision, where it never began.
        EXPECT_EQ(fs::exists(own_index), !c.bad_revision);
        set_explicit_run_context_path("");
    }
}

TEST_F(Admission, AStartedRunWhoseLoginFailsEndsFailedAndSaysWhy)
{
    InvoiceAppAPI api(options());
    auto reply = start(api);
    ASSERT_EQ(answer_text(reply), "任务已启动");
    EXPECT_EQ(reply["success"], true);
    // start_processing returns while the run is still going, so the final state can be read only
    // after the worker has ended.
    Access::worker(api).wait();

    EXPECT_EQ(Access::text(api, "run_state"), "failed");
    EXPECT_EQ(Access::text(api, "status_text"), "处理失败");
    EXPECT_EQ(Access::events(api).store()->terminal_reason(), "TEST_CONNECT_REFUSED");
    EXPECT_EQ(Access::text(api, "last_error"), "测试邮箱拒绝连接。 [TEST_CONNECT_REFUSED]");
    auto messages = log_messages(Access::state(api)["logs"]);
    EXPECT_EQ(count_of(messages, "前端请求已接收，后台任务正在启动。"), 1u);
    EXPECT_TRUE(messages.back().starts_with("System exception: 测试邮箱拒绝连接。"));
    EXPECT_FALSE(api.worker_alive());

    // The settings were remembered, the save folder made, the staging folder cleaned.
    auto stored = store->load();
    EXPECT_EQ(stored["email"], EMAIL);
    EXPECT_EQ(stored["auth_code"], AUTH_CODE);
    EXPECT_EQ(stored["api_key"], API_KEY);
    EXPECT_EQ(stored["save_path"], save_dir.string());
    EXPECT_EQ(stored["date_from"], "2024-03-01");
    EXPECT_TRUE(fs::is_directory(save_dir));
    ASSERT_TRUE(seen_inputs.has_value());
    // The handle still knows the path after the folder itself is gone. Its parent is data_dir /
    // "staging" because this run is interactive and has no run root.
    EXPECT_FALSE(fs::exists(Access::admission(api).active_handle()->staging_dir()));
    EXPECT_EQ(Access::admission(api).active_handle()->staging_dir().parent_path(), data_dir / "staging");

    auto const& request = seen_inputs->request;
    EXPECT_TRUE(request.run_id.starts_with("run-"));
    // Four characters for "run-" and thirty-two for the part after it.
    EXPECT_EQ(request.run_id.size(), 4u + 32u);
    EXPECT_EQ(request.run_id, Access::admission(api).active_handle()->run_id());
    EXPECT_EQ(request.channel_id, "qq");
    EXPECT_EQ(request.account_domain, "qq.com");
    EXPECT_EQ(request.account_id.size(), 12u);
    // The user's end date 2024-03-31 is included, so the exclusive bound is the day after it.
    EXPECT_EQ(request.before_exclusive, "2024-04-01");
    EXPECT_EQ(request.trusted_revision, REVISION);
    EXPECT_EQ(request.run_mode, "interactive");
    EXPECT_FALSE(request.evidence_required);
    EXPECT_EQ(request.rules_text, "只收差旅发票");

    // A second run may start once the first has ended.
    EXPECT_EQ(answer_text(start(api)), "任务已启动");
    Access::worker(api).wait();
    EXPECT_EQ(Access::text(api, "run_state"), "failed");
}

TEST_F(Admission, TwoStartsAtOnceAdmitOneRun)
{
    Gate gate;
    // Keeps the admitted run inside connect. Without the gate it could end before the second start
    // arrives, and both would be admitted.
    connect_hook = [&gate] { gate.wait(); };
    InvoiceAppAPI api(options());
    // Both threads leave the barrier together, so the two starts compete as closely as the
    // scheduler allows.
    std::barrier sync(2);
    std::string answers[2];
    std::jthread callers[2];
    for (int i = 0; i < 2; ++i)
        callers[i] = std::jthread([&, i] {
            sync.arrive_and_wait();
            // Each thread writes its own slot and both are joined before the slots are read, so no
            // lock is needed.
            answers[i] = answer_text(start(api));
        });
    for (auto& caller : callers)
        caller.join();
    std::vector<std::string> got { answers[0], answers[1] };
    std::vector<std::string> expected { "任务已在运行中", "任务已启动" };
    // Either thread may win. Sorting both lists makes the comparison independent of the winner.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(api.worker_alive());
    EXPECT_EQ(answer_text(start(api)), "任务已在运行中");
    gate.release();
    Access::worker(api).wait();
}

TEST_F(Admission, StopIsAcceptedOnceAndEndsTheRunSafely)
{
    InvoiceAppAPI api(options());
    EXPECT_EQ(answer_text(api.stop_processing()), "当前没有正在运行的任务");

    Gate gate;
    connect_hook = [&gate] { gate.wait(); };
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    // Makes sure the run is in its first stage before the stop, so that connect sees the request
    // as soon as the gate opens.
    ASSERT_TRUE(gate.reached());
    // The second request gets the same friendly answer as the first, but the log below must hold
    // the stopping message just once.
    for (int i = 0; i < 2; ++i) {
        auto reply = api.stop_processing();
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(answer_text(reply), "已收到停止指令，当前文件处理完成后将结束任务");
    }
    EXPECT_TRUE(Access::events(api).store()->stop_requested());
    EXPECT_EQ(Access::text(api, "status_text"), "正在安全停止，当前文件处理完后结束...");
    auto messages = log_messages(Access::state(api)["logs"]);
    EXPECT_EQ(count_of(messages, "正在安全停止，当前文件处理完后结束..."), 1u);
    auto progress = api.get_progress();
    EXPECT_EQ(progress["stop_requested"], true);
    // Once a stop has been accepted, the page is told it cannot ask for another, although the run
    // has not ended yet.
    EXPECT_EQ(progress["can_stop"], false);

    gate.release();
    Access::worker(api).wait();
    // A stop is a completed run with the reason CANCELLED. The path there is connect returning an
    // empty session because the stop was pending.
    EXPECT_EQ(Access::text(api, "run_state"), "completed");
    EXPECT_EQ(Access::text(api, "status_text"), "已安全停止");
    EXPECT_EQ(Access::events(api).store()->terminal_reason(), "CANCELLED");
    EXPECT_EQ(answer_text(api.stop_processing()), "当前没有正在运行的任务");
}

TEST_F(Admission, StopWhileFinalizingAsksToWait)
{
    Gate gate;
    connect_hook = [&gate] { gate.wait(); };
    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    ASSERT_TRUE(gate.reached());
    // Written straight into the store while the run is held in connect, so the finalizing state
    // lasts for as long as the test needs it.
    Access::events(api).store()->update({ .run_state = run::StoreRunState::Finalizing });
    auto reply = api.stop_processing();
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(answer_text(reply), "任务正在收尾，请稍候");
    // The refused request must leave no stop flag behind, or the run would end as cancelled once
    // the gate opens.
    EXPECT_FALSE(Access::events(api).store()->stop_requested());
    gate.release();
    Access::worker(api).wait();
}

TEST_F(Admission, NotRememberedSettingsKeepOnlyTheCompanyAndTheMailServer)
{
    Json before = default_user_settings();
    before["email"] = "old@163.com";
    before["auth_code"] = "old-code";
    before["company"] = "票鹊科技";
    before["imap_host"] = "imap.corp.example";
    before["imap_port"] = 9993;
    // Saved together with old credentials, so the test sees both the old and the newly typed ones
    // disappear from the store.
    before["remember_settings"] = false;
    store->save(before);

    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    Access::worker(api).wait();
    auto stored = store->load();
    EXPECT_EQ(stored["remember_settings"], false);
    EXPECT_EQ(stored.value("email", ""), "");
    EXPECT_EQ(stored.value("auth_code", ""), "");
    EXPECT_EQ(stored.value("api_key", ""), "");
    EXPECT_EQ(stored["company"], "票鹊科技");
    EXPECT_EQ(stored["imap_host"], "imap.corp.example");
    EXPECT_EQ(stored["imap_port"], 9993);
    // The company is part of the run's request even though the rest of the settings is not kept.
    EXPECT_EQ(seen_inputs->request.target_identifier, "票鹊科技");
    EXPECT_EQ(Access::admission(api).resolve_active_company(), "票鹊科技");

    // A later run in the same session still checks the purchaser.
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    Access::worker(api).wait();
    // seen_inputs now holds the second run's request, so the company must have survived the first
    // run's save.
    EXPECT_EQ(seen_inputs->request.target_identifier, "票鹊科技");
}

TEST_F(Admission, AFolderRunAsksOnlyForTheFolder)
{
    fs::path folder = root / "mail";
    fs::create_directories(folder);
    Json settings = default_user_settings();
    settings["mail_source"] = "folder";
    settings["remember_settings"] = false;
    struct Case {
        char const* name;
        std::string path;
        char const* message;
    };
    // A path of blanks counts as no path and gets a different message from a path that names
    // nothing on disk.
    Case const cases[] = {
        { "no folder", "  ", "请选择本地邮件文件夹或 mbox 文件" },
        { "missing folder", (root / "nowhere").string(), "所选的本地邮件文件夹或 mbox 文件不存在" },
    };
    InvoiceAppAPI api(options());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        settings["mail_folder_path"] = c.path;
        store->save(settings);
        // Address, code and key are empty here too. The answer must still be about the folder,
        // which shows that the credentials are not asked for with this source.
        auto reply = api.start_processing("", save_dir.string(), "2024-03-01", "2024-03-31", "", "", "");
        EXPECT_EQ(answer_text(reply), c.message);
        EXPECT_FALSE(fs::exists(save_dir));
    }

    // The mailbox still needs all three.
    settings["mail_source"] = "imap";
    store->save(settings);
    EXPECT_EQ(answer_text(api.start_processing("", save_dir.string(), "", "", EMAIL, AUTH_CODE, "")),
        "缺少必要凭证，请填写邮箱、授权码和 API Key");

    // An existing folder is enough: no address, no code, no key; the run says once that
    // no key is set, and the choice of source outlives a run whose settings are not kept.
    settings["mail_source"] = "folder";
    settings["mail_folder_path"] = folder.string();
    store->save(settings);
    ASSERT_EQ(answer_text(api.start_processing("", save_dir.string(), "2024-03-01", "2024-03-31", "", "", "")), "任务已启动");
    Access::worker(api).wait();
    // The missing key is not a refusal for this source: the run starts and mentions it exactly
    // once.
    EXPECT_EQ(count_of(log_messages(Access::state(api)["logs"]), "未设置 API Key：需要模型服务识别的文件将保留待处理。"), 1u);
    EXPECT_EQ(seen_inputs->secrets.api_key, "");
    // remember_settings is false, yet the mail source and its path must still be in the store
    // after the run.
    auto stored = store->load();
    EXPECT_EQ(stored["mail_source"], "folder");
    EXPECT_EQ(stored["mail_folder_path"], folder.string());
    EXPECT_EQ(seen_inputs->settings["mail_folder_path"], folder.string());
}

TEST_F(Admission, WithoutACompanyTheRunWarnsVisibly)
{
    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    Access::worker(api).wait();
    // A missing company appears in two forms: the request carries an empty identifier, while
    // resolve_active_company answers "generic".
    EXPECT_EQ(seen_inputs->request.target_identifier, "");
    EXPECT_EQ(count_of(log_messages(Access::state(api)["logs"]), "未设置公司名称，本次运行不校验购买方。"), 1u);
    EXPECT_EQ(Access::admission(api).resolve_active_company(), "generic");
}

TEST_F(Admission, AnEmptyEndDateMeansTheDayAfterTodayForAdmissionAndScan)
{
    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api, "", "")), "任务已启动");
    Access::worker(api).wait();
    ASSERT_TRUE(seen_inputs.has_value());
    auto const& request = seen_inputs->request;
    // The day admission used is taken from its inputs and not read from the clock again, so
    // midnight passing during the test does not disturb the expected dates.
    auto today = seen_inputs->today;
    // Counting in sys_days carries over month and year ends: for 2024-03-31 the next day is
    // 2024-04-01, and thirty days back is 2024-03-01.
    std::string tomorrow = core::iso_date_text(date::year_month_day { date::sys_days(today) + date::days(1) });
    EXPECT_EQ(request.before_exclusive, tomorrow);
    auto range = scan_range(request, today);
    EXPECT_EQ(range.exclusive_end, tomorrow);
    EXPECT_EQ(range.first_day, core::iso_date_text(date::year_month_day { date::sys_days(today) - date::days(30) }));
    EXPECT_EQ(range.last_day, range.first_day);
    // Admission's day is the Shanghai day.
    auto now_day = core::shanghai_today();
    // One day of difference is allowed, because the Shanghai date may change between the admission
    // and this line.
    EXPECT_LE(std::abs((date::sys_days(now_day) - date::sys_days(today)).count()), 1);
}

TEST_F(Admission, WorkingFieldChangesFromManyThreadsAreNeverLost)
{
    Gate gate;
    connect_hook = [&gate] { gate.wait(); };
    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    ASSERT_TRUE(gate.reached());
    // Four threads with 150 rounds each add up to 600, so a single lost increment shows in the
    // totals below.
    constexpr int THREADS = 4;
    constexpr int EACH = 150;
    // The stages' own reporter: what they write must reach the page's polls.
    ASSERT_TRUE(seen_inputs.has_value());
    // A reference into seen_inputs, whose shared pointer keeps the reporter alive while no other
    // run is started.
    run::StageReporter& reporter = *seen_inputs->reporter;
    {
        // The vector lives in its own block because leaving the block joins the threads. The
        // totals below are read only after the last write.
        std::vector<std::jthread> writers;
        for (int t = 0; t < THREADS; ++t)
            writers.emplace_back([&api, &reporter, t] {
                for (int i = 0; i < EACH; ++i) {
                    reporter.add_to_stat("invoices", 1);
                    // A thread reports the same name in all its rounds, so the list must end with
                    // four entries, one per thread.
                    reporter.add_discovered_category("类别" + std::to_string(t));
                    reporter.append_log("信息", "w" + std::to_string(t), "text-slate-700");
                    // Polls at rounds 0, 10 and so on to 140, fifteen per thread, so the state is
                    // read while other threads change it.
                    if (i % 10 == 0)
                        (void)api.get_progress();
                }
            });
    }
    EXPECT_EQ(Access::state(api)["stats"]["invoices"], THREADS * EACH);
    EXPECT_EQ(Access::state(api)["new_categories"].size(), static_cast<size_t>(THREADS));
    // The same 600 must appear in the event counts under "archived", not just in the page's
    // statistics.
    EXPECT_EQ(Access::events(api).snapshot_counts()["archived"], THREADS * EACH);
    gate.release();
    Access::worker(api).wait();
}

TEST_F(Admission, SecretsNeverReachLogsSnapshotsOrDiagnostics)
{
    // A controlled run, so monitoring files and the run configuration are written too.
    fs::path context_file = root / "runs" / "qa-7" / "ctx.json";
    fs::create_directories(context_file.parent_path());
    // No run_root is given, so the folder that holds this file becomes the run root. The save path
    // and the run id checked below both follow from qa-7.
    core::write_file_atomic(context_file, R"({"validation_required": false})");
    set_explicit_run_context_path(context_file.string());

    InvoiceAppAPI api(options());
    ASSERT_EQ(answer_text(start(api)), "任务已启动");
    Access::worker(api).wait();
    EXPECT_EQ(Access::text(api, "run_state"), "failed");
    EXPECT_EQ(seen_inputs->request.run_mode, "controlled-run");
    EXPECT_EQ(seen_inputs->request.save_path, (root / "runs" / "qa-7" / "output").string());
    EXPECT_TRUE(seen_inputs->request.run_id.starts_with("qa-7-"));

    fs::path monitoring = root / "runs" / "qa-7" / "monitoring";
    auto config = core::parse_json(core::read_file(monitoring / "run_config.json"));
    EXPECT_EQ(config["email_domain"], "qq.com");
    // The configuration records that a code was given, as a flag, and never the code itself.
    EXPECT_EQ(config["has_auth_code"], true);
    EXPECT_EQ(config["candidate_revision"], REVISION);

    std::vector<std::string> transitions;
    std::ifstream events(monitoring / "run_state_events.jsonl");
    for (std::string line; std::getline(events, line);) {
        auto event = core::parse_json(line);
        transitions.push_back(event["from_state"].get<std::string>() + ">" + event["to_state"].get<std::string>());
    }
    // Exact equality means that no transition is missing, repeated or out of order.
    EXPECT_EQ(transitions, (std::vector<std::string> { "idle>running", "running>finalizing", "finalizing>failed" }));
    std::string stage_events = core::read_file(monitoring / "stage_events.jsonl");
    EXPECT_NE(stage_events.find("\"result\":\"started\""), std::string::npos);

    // Joins the files of the run, the diagnostics and the data folder with the store's snapshot
    // and the page's progress reply. The settings folder is left out, since the address is meant
    // to be kept there.
    std::string everything = all_text_below(root / "runs") + all_text_below(root / "packaged") + all_text_below(data_dir)
        + Access::events(api).store()->snapshot().dump() + api.get_progress().dump();
    {
        // The sink is still installed and may be called from another thread, so the lines are
        // copied under its lock.
        std::lock_guard lock(core_log_mutex);
        for (auto const& line : core_log_lines)
            everything += line + "\n";
    }
    std::string packaged = core::read_file(root / "packaged" / "packaged_5p_diag.jsonl");
    // Shows that the diagnostics file was written with the expected stages, so finding no secret
    // in it means something.
    for (char const* stage : { "session_start", "progress_5_written", "worker_thread_created", "worker_thread_started" })
        EXPECT_NE(packaged.find(stage), std::string::npos) << stage;
    // The address is looked for both as typed and in lower case, because the domain is lowered on
    // the way and the whole address could be too.
    for (char const* secret : { AUTH_CODE, API_KEY, EMAIL, "reimburse.me@qq.com" })
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    std::ostringstream text;
    // Streaming the secrets object must give a fixed text with no values in it, which protects log
    // statements that print it.
    text << seen_inputs->secrets;
    EXPECT_EQ(text.str(), "_RunAdmissionSecrets(<process-only redacted>)");
}

// Uses no fixture, since construction is expected to fail before a run exists. The store therefore
// gets a null secret store.
TEST(AppConstruction, RejectsAnInconsistentBuildIdentity)
{
    TempDir root;
    struct Case {
        char const* name;
        bool packaged;
        Json identity;
        char const* message;
    };
    Json wrong_folder = default_build_identity();
    wrong_folder["manual_review_folder"] = "review";
    // The second case is not packaged, so the missing payload cannot be the cause and the folder
    // name alone must lead to the refusal.
    Case const cases[] = {
        { "packaged without a file", true, default_build_identity(),
            "Build identity validation failed: missing build identity payload" },
        { "wrong review folder", false, wrong_folder,
            "Build identity validation failed: manual review folder mismatch: expected 待人工复核, got review" },
    };
    for (auto const& c : cases) {
        InvoiceAppAPI::Options o;
        o.settings_store = std::make_shared<UserSettingsStore>(root / "s.json", std::vector<fs::path> {}, nullptr);
        o.runtime_data_dir = root / "data";
        o.packaged_diagnostics_dir = root / "packaged";
        o.default_save_path = root / "save";
        o.packaged = c.packaged;
        o.build_identity = c.identity;
        try {
            InvoiceAppAPI api(std::move(o));
            // Reached only when construction did not throw. Without this line a constructor that
            // accepts the identity would let the test pass.
            ADD_FAILURE() << c.name << ": construction succeeded";
        } catch (core::Failure const& failure) {
            // Only core::Failure is caught. An exception of another type leaves the test body and
            // is reported as a failure by the framework.
            EXPECT_EQ(failure.text(), c.message) << c.name;
        }
    }
}

}
}
