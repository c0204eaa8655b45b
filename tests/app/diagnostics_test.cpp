/*
 * Tests the diagnostic output of a run, written by Diagnostics objects that read the application's
 * state through callbacks into a FakeApp. Two kinds of output are kept apart: a packaged file,
 * written just when the first constructor argument is true, and monitoring files, written when
 * there is a run context. The tests change the FakeApp, call an event method and read the lines
 * back, which shows which values come from the arguments and which from the callbacks. They also
 * pin what is hashed or dropped, what a failed run may report, and how truth-audit paths are
 * derived.
 */
#include "app/diagnostics.h"

#include "app/build_identity.h"
#include "app/run_context.h"
#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A missing file reads as no lines and raises no error, so it shows up as a wrong count.
std::vector<core::Json> read_lines(fs::path const& file)
{
    std::vector<core::Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(core::parse_json(line));
    return lines;
}

// A working state the tests can change.
struct FakeApp {
    core::Json state = core::Json::parse(R"({"run_state": "running", "progress": 45, "status_text": "正在识别发票..."})");
    core::Json counts = core::Json::parse(
        R"({"emails": 3, "archived": 2, "manual_check": 1, "retention": 0, "raw_invoices": 0, "errors": 1})");
    core::Json context = empty_run_context();
    // Unset while the run has not failed; once set, stage_event uses it to rewrite results.
    std::optional<std::string> failed_error;

    // The callbacks hold this and read the fields when they are called, so a test can change the
    // state after building Diagnostics. The FakeApp must outlive the Diagnostics and must not be
    // moved.
    DiagnosticsSources sources()
    {
        return { [this] { return state; }, [this] { return counts; }, [this] { return context; },
            [this] { return failed_error; } };
    }
};

core::Json snapshot_with(std::string status)
{
    core::Json snapshot = core::Json::object();
    snapshot["progress"] = 10;
    snapshot["run_state"] = "running";
    snapshot["status_text"] = status;
    snapshot["last_error"] = "";
    snapshot["logs"] = core::Json::array({ core::Json::object(), core::Json::object() });
    return snapshot;
}

TEST(PackagedDiagnostics, PollsAreRecordedFirstTwentyThenOnChange)
{
    TempDir dir;
    FakeApp app;
    Diagnostics diagnostics(true, dir / "packaged", app.sources());
    diagnostics.packaged_reset(core::Json::object());
    // All 25 polls are the same. The first twenty are written whatever they hold, the last five
    // are dropped as unchanged, and session_start makes 21 lines.
    for (int i = 0; i < 25; ++i)
        diagnostics.log_progress_poll(snapshot_with("正在扫描邮件..."));
    auto lines = read_lines(diagnostics.packaged_file());
    ASSERT_EQ(lines.size(), 21u); // session_start + 20 polls
    EXPECT_EQ(lines.back()["summary"]["logs_count"], 2);
    // The status text is new, so this poll is written; the next is the same and is not, which
    // gives 22.
    diagnostics.log_progress_poll(snapshot_with("正在归档发票..."));
    diagnostics.log_progress_poll(snapshot_with("正在归档发票..."));
    lines = read_lines(diagnostics.packaged_file());
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines.back()["stage"], "progress_poll");
    EXPECT_EQ(lines.back()["function"], "get_progress");

    // A reset empties the file and counts the polls afresh.
    diagnostics.packaged_reset(core::Json::object());
    diagnostics.log_progress_poll(snapshot_with("x"));
    lines = read_lines(diagnostics.packaged_file());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["stage"], "session_start");
    EXPECT_EQ(lines[0]["function"], "start_processing");
}

TEST(PackagedDiagnostics, RecordsCarryNoPersonalData)
{
    TempDir dir;
    FakeApp app;
    Diagnostics diagnostics(true, dir.path(), app.sources());
    core::Json summary = admission_summary("/home/u/发票整理", "/home/u/发票整理", "2024-01-01", "2024-01-31",
        { "qq.com", true, true });
    // These go in after admission_summary, so the writer itself has to deal with them: file_name
    // ends up as file_hash, while the number email_count stays although its name starts like
    // email.
    summary["auth_code"] = "secret-auth-code";
    summary["email"] = "someone@qq.com";
    summary["file_name"] = "张三的发票.pdf";
    summary["email_count"] = 4;
    // The exception's text holds an address, so the record keeps its type and a hash of the
    // message.
    diagnostics.packaged_write("session_start", "start_processing", "failure", summary,
        std::make_exception_ptr(std::runtime_error("boom someone@qq.com")));

    std::string text = core::read_file(diagnostics.packaged_file());
    for (char const* secret : { "secret-auth-code", "someone@qq.com", "张三", "boom" })
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto record = read_lines(diagnostics.packaged_file()).at(0);
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> { "ts", "stage", "function", "outcome", "thread_name", "thread_ident", "pid",
            "run_state", "progress", "status_hash", "summary", "exc_type", "exc_message_hash" }));
    EXPECT_EQ(record["run_state"], "running");
    EXPECT_EQ(record["progress"], 45);
    EXPECT_EQ(record["status_hash"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["exc_type"], "RuntimeError");
    EXPECT_EQ(record["summary"]["email_count"], 4);
    EXPECT_TRUE(record["summary"].contains("file_hash"));
}

TEST(PackagedDiagnostics, OnlyThePackagedProgramWritesThem)
{
    TempDir dir;
    FakeApp app;
    Diagnostics diagnostics(false, dir.path(), app.sources());
    diagnostics.packaged_reset(core::Json::object());
    diagnostics.packaged_write("progress_5_written", "start_processing", "success");
    diagnostics.log_progress_poll(snapshot_with("x"));
    EXPECT_FALSE(fs::exists(diagnostics.packaged_file()));
}

TEST(PackagedDiagnostics, AThreadEndingByAnUnhandledFailureIsRecorded)
{
    // In the fast style the child is forked from this process and shares the folder already made,
    // so the parent can read what the child wrote. The threadsafe style would start the test over
    // in a new process, with a TempDir of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    FakeApp app;
    fs::path file = dir / "packaged_5p_diag.jsonl";
    // The hook must write its line before the process dies; join() never returns. The empty
    // pattern accepts any error output.
    EXPECT_DEATH(
        {
            Diagnostics diagnostics(true, dir.path(), app.sources());
            diagnostics.install_thread_failure_hook();
            std::thread([] { throw std::runtime_error("unhandled"); }).join();
        },
        "");
    auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["stage"], "thread_unhandled_exception");
    EXPECT_EQ(lines[0]["outcome"], "exception");
    EXPECT_EQ(lines[0]["exc_type"], "RuntimeError");
}

struct Monitoring : ::testing::Test {
    TempDir dir;
    FakeApp app;

    void SetUp() override
    {
        // The context file is an empty JSON object, so the monitoring folder follows from where
        // the file lies: run/ctx.json gives run/monitoring.
        fs::path file = dir / "run" / "ctx.json";
        fs::create_directories(file.parent_path());
        core::write_file_atomic(file, "{}");
        app.context = load_run_context_file(file, true);
    }
    fs::path monitoring() const { return app.context["monitoring_dir"].get<std::string>(); }
};

TEST_F(Monitoring, RunStateAndStageEventsGoToTheMonitoringFolder)
{
    // The first argument is false in the monitoring tests; the packaged flag does not govern these
    // files.
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    core::Json state = core::Json::parse(R"({"progress": 99, "status_text": "正在收尾...", "last_error": ""})");
    // progress comes from the state passed in, 99, and not from the 45 the callback would give;
    // archived comes from the counts.
    diagnostics.run_state_event("running", "finalizing", state, app.counts);
    auto events = read_lines(monitoring() / "run_state_events.jsonl");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["from_state"], "running");
    EXPECT_EQ(events[0]["to_state"], "finalizing");
    EXPECT_EQ(events[0]["progress"], 99);
    EXPECT_EQ(events[0]["archived"], 2);
    EXPECT_EQ(events[0]["manual_check"], 1);

    core::Json extra = core::Json::object();
    extra["result"] = "started";
    // The address is not written as it is: the field is replaced by sender_hash. run_state and
    // emails are not in extra; they come from the callbacks.
    extra["sender"] = "boss@corp.example";
    diagnostics.stage_event("start_processing", "exit", extra);
    auto stages = read_lines(monitoring() / "stage_events.jsonl");
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_EQ(stages[0]["stage"], "start_processing");
    EXPECT_EQ(stages[0]["event"], "exit");
    EXPECT_EQ(stages[0]["result"], "started");
    EXPECT_EQ(stages[0]["run_state"], "running");
    EXPECT_EQ(stages[0]["emails"], 3);
    EXPECT_FALSE(stages[0].contains("sender"));
    EXPECT_TRUE(stages[0].contains("sender_hash"));
}

TEST_F(Monitoring, AFailedRunNeverReportsASuccessfulResult)
{
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    // With an error set, results that would claim a normal end are written as failed, with the
    // error as the reason. started claims no outcome and passes unchanged.
    app.failed_error = "邮箱登录失败，请检查授权码和 IMAP 设置。 [IMAP_LOGIN_FAILED]";
    std::pair<char const*, char const*> const cases[] = {
        { "completed", "failed" },
        { "stopped_before_extract", "failed" },
        { "started", "started" },
    };
    for (auto const& [given, written] : cases) {
        core::Json extra = core::Json::object();
        extra["result"] = given;
        diagnostics.stage_event("archive_pairing", "result", extra);
        auto line = read_lines(monitoring() / "stage_events.jsonl").back();
        EXPECT_EQ(line["result"], written) << given;
        if (std::string(written) == "failed") {
            EXPECT_EQ(line["reason"], *app.failed_error);
        }
    }
}

TEST_F(Monitoring, NothingIsWrittenWithoutARunContext)
{
    app.context = empty_run_context();
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    diagnostics.run_state_event("idle", "running", core::Json::object(), app.counts);
    diagnostics.stage_event("start_processing", "enter");
    diagnostics.monitoring_line("mailbox_scan_diagnostics.jsonl", core::Json::object());
    // Spelled out because monitoring() reads the context, which the test has just emptied.
    EXPECT_FALSE(fs::exists(dir / "run" / "monitoring"));
}

TEST_F(Monitoring, WriteFailuresArePrintedAndSwallowed)
{
    fs::create_directories(monitoring().parent_path());
    // A regular file sits at the folder's path, so neither the folder nor a file in it can be
    // made.
    core::write_file_atomic(monitoring(), "a file where the folder should be");
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(diagnostics.stage_event("start_processing", "enter"));
    EXPECT_NO_THROW(diagnostics.run_state_event("idle", "running", core::Json::object(), app.counts));
    std::string printed = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match just at the start, so this means the output begins with the
    // prefix.
    EXPECT_EQ(printed.rfind("[diag] ", 0), 0u) << printed;
}

TEST_F(Monitoring, ArtifactEventsOfLinksKeepOnlyHashesAndTokens)
{
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    core::Json extra = core::Json::parse(R"({"status": "archived", "seller": "某某公司", "page_count": 2,
        "source_url": "https://fp.example/t?token=abc", "fetch_ms": 12})");
    // For a link the path is kept as a hash, the status token and numbers pass, free text such as
    // seller is dropped, and source_url leaves no source_hash. The attachment below keeps its
    // path.
    diagnostics.artifact_event("archive", "/out/a.pdf", "doc-1", "url", "OK", "打车", extra);
    diagnostics.artifact_event("retention", "a.pdf", "doc-2", "attachment", "HELD", "", core::Json::parse(R"({"note": 1})"));
    auto lines = read_lines(monitoring() / "artifact_events.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    auto const& url = lines[0];
    EXPECT_TRUE(url.contains("artifact_id"));
    EXPECT_TRUE(url.contains("path_hash"));
    EXPECT_TRUE(url.contains("document_hash"));
    EXPECT_FALSE(url.contains("path"));
    EXPECT_EQ(url["status"], "archived");
    EXPECT_EQ(url["page_count"], 2);
    EXPECT_EQ(url["fetch_ms"], 12);
    EXPECT_FALSE(url.contains("seller"));
    EXPECT_FALSE(url.contains("source_hash"));
    EXPECT_EQ(lines[1]["path"], "a.pdf");
    EXPECT_EQ(lines[1]["note"], 1);
}

TEST_F(Monitoring, RunConfigurationDemandsAFullRevision)
{
    Diagnostics diagnostics(false, dir / "unused", app.sources());
    RunConfigInputs inputs;
    inputs.run_context = app.context;
    inputs.handle_run_id = "run-abc";
    inputs.staging_dir = "/staging/run-abc";
    inputs.credentials = { "qq.com", true, false };
    inputs.effective_save_path = "/out";
    inputs.active_run_config = core::Json::parse(R"({"company": "票鹊"})");
    run::RunRequest request;
    request.run_id = "run-abc";
    request.channel_id = "qq";
    // Seven digits are an abbreviated revision. The call has to fail before anything is written,
    // so no run_config.json is left behind.
    request.trusted_revision = "abc1234";
    auto paths = truth_audit_paths(app.context, "run-abc");
    EXPECT_THROW(diagnostics.write_run_config(inputs, request), RevisionUnavailable);
    EXPECT_FALSE(fs::exists(paths.run_config_path));

    // Blanks around the revision are trimmed and letters lowered; forty hex digits remain, so it
    // is accepted.
    request.trusted_revision = " 0123456789ABCDEF0123456789ABCDEF01234567 ";
    auto written = diagnostics.write_run_config(inputs, request);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, paths.run_config_path);
    auto record = core::parse_json(core::read_file(*written));
    EXPECT_EQ(record["run_id"], "run-abc");
    EXPECT_EQ(record["candidate_revision"], "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(record["candidate_version"], "source");
    EXPECT_EQ(record["run_mode"], "interactive");
    EXPECT_EQ(record["mailbox"], "INBOX");
    EXPECT_EQ(record["account_channel"], "qq");
    EXPECT_EQ(record["email_domain"], "qq.com");
    EXPECT_EQ(record["has_api_key"], false);
    EXPECT_EQ(record["controlled_run"], true);
    EXPECT_EQ(record["active_run_config"]["company"], "票鹊");
    EXPECT_EQ(record["hardware_fingerprint"], default_hardware().fingerprint);
    EXPECT_EQ(record["stage_map"].size(), 6u);
    EXPECT_EQ(record["stage_map"]["cleanup_finalize"], "active");
    EXPECT_EQ(record["truth_audit_artifact_dir"], paths.artifact_dir.string());
}

TEST(TruthAudit, PathsUseTheSafeRunIdentifier)
{
    core::Json context = empty_run_context();
    context["enabled"] = true;
    context["run_root"] = "/runs/r1";
    // The leading ../ is dropped and the blank becomes a dash, so this id stays inside the
    // quarantined folder as x-y.
    auto paths = truth_audit_paths(context, "../x y");
    EXPECT_EQ(paths.artifact_dir, fs::path("/runs/r1/monitoring/quarantined/x-y"));
    EXPECT_EQ(paths.index_path, fs::path("/runs/r1/monitoring/quarantined/x-y/truth_audit_index.json"));
    EXPECT_EQ(paths.run_config_path, fs::path("/runs/r1/monitoring/run_config.json"));

    context["run_root"] = "";
    // With no run_root, the parent of monitoring_dir serves as the root and monitoring is appended
    // to it: /runs/r2/mon gives /runs/r2/monitoring, not mon.
    context["monitoring_dir"] = "/runs/r2/mon";
    EXPECT_EQ(truth_audit_paths(context, "r2").monitoring_dir, fs::path("/runs/r2/monitoring"));
}

TEST(TruthAudit, WithoutAJobTheAwaitReturnsAtOnce)
{
    TempDir dir;
    FakeApp app;
    Diagnostics diagnostics(false, dir.path(), app.sources());
    // The context is the empty one, so no audit is started, the await has nothing to wait for and
    // the folder stays empty.
    diagnostics.truth_audit_start("someone@qq.com", "code");
    EXPECT_NO_THROW(diagnostics.truth_audit_await());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}
}
