// The results view, the workbook export (read back by openpyxl) and the open buttons
// of InvoiceAppAPI, on real folders with a recording opener.

#include "app/app_api.h"
#include "app/build_identity.h"
#include "app/open_targets.h"
#include "app/results_workbook.h"
#include "app/run_context.h"
#include "app/run_results.h"
#include "app/user_settings_store.h"
#include "core/atomic_file.h"
#include "platform/open_with.h"
#include "run/stage_reporter.h"
#include "tests/support/app_api_test_access.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks what the results view, the workbook export and the open buttons of InvoiceAppAPI answer
// for known records and files. The fixture's tests put records straight into the API's
// StageReporter and then use the public calls, so no processing run is needed. Exported workbooks
// are read back by a separate Python process, which tests the file itself and not the writer's
// idea of it. Opening goes to a RecordingOpener shared by the API and the test, so a test sees the
// resolved path and can tell that a refused request never got that far. The last export path stays
// in the API between calls and widens what may be opened.
extern char** environ;

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;
using Access = InvoiceAppAPITestAccess;

// Begins with "=", so a writer that stored it as a formula would put a live link in the workbook.
// The test expects it back with cell type "s", unchanged.
constexpr char const* HOSTILE_SELLER = "=HYPERLINK(\"http://evil.example/x\",\"点我\")";

// Remembers what it was asked to open; answers as told.
class RecordingOpener final : public platform::OpenWith {
public:
    platform::OpenOutcome open_folder(fs::path const& folder) override { return record("folder", folder); }
    platform::OpenOutcome open_file(fs::path const& file) override { return record("file", file); }

    // Hands out a copy made under the lock, so the caller can compare it with later calls.
    std::vector<std::pair<std::string, fs::path>> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Stays in force for later calls: once set, each open is still recorded but answers failure
    // with this text.
    void fail_with(std::string error) { m_error = std::move(error); }

private:
    platform::OpenOutcome record(std::string kind, fs::path const& path)
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(std::move(kind), path);
        if (!m_error.empty())
            return { false, m_error };
        return { true, {} };
    }
    std::mutex m_mutex;
    std::vector<std::pair<std::string, fs::path>> m_calls;
    std::string m_error;
};

// Standard output of a program run with an argument vector.
std::string output_of(std::vector<std::string> args)
{
    // Both pipe ends close on exec. The duplicate made onto standard output does not inherit that
    // flag, so it is the one end the child keeps.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    // The pointers lead into args, which is taken by value so that its strings are writable and
    // outlive the spawn call.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not search PATH, so the first argument
    // must be a full path.
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is already closed here. Left open, it would keep the read loop below
    // from ever seeing end of file.
    std::string out;
    if (error == 0) {
        char buffer[4096];
        ssize_t n;
        // Drains the pipe before waiting for the child. In the other order, a child with more
        // output than the pipe holds would block on its write while the parent blocked in waitpid.
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        // The exit status is collected but not examined; a script that failed shows up as missing
        // or broken output in the caller.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(pipe_fds[0]);
    return out;
}

// The workbook as openpyxl reads it: {sheets, rows: {sheet: [[type, value], ...]}}.
Json read_back(fs::path const& workbook)
{
    std::string text = output_of({ "/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/app/read_workbook.py",
        workbook.string() });
    // Empty output is not valid JSON, so a reader that could not start fails the test here, at the
    // parse.
    return Json::parse(text);
}

// The amount is display text such as "¥ 12.50", so the totals have to be parsed out of it.
Json filed_entry(std::string id, std::string category, std::string amount, std::string merchant, fs::path path)
{
    return Json { { "id", std::move(id) }, { "date", "20260302" }, { "amount", std::move(amount) },
        { "category", std::move(category) }, { "merchant", std::move(merchant) }, { "path", path.string() } };
}

Json held_entry(std::string name, std::string status, std::string reason, std::string kind, fs::path path,
    std::string category)
{
    // Braced initialisers run from left to right, so "inv_" + name is built before name is moved
    // from further on. Keep the id ahead of the name entry.
    Json entry { { "id", "inv_" + name }, { "date", "---" }, { "amount", "---" }, { "category", std::move(category) },
        { "merchant", "未知开票方" }, { "path", path.string() }, { "name", std::move(name) },
        { "sColor", "bg-yellow-500" }, { "status", std::move(status) }, { "reason", std::move(reason) },
        { "rColor", "text-amber-600" } };
    // The key is left out, not stored empty. An entry without it ends up in the processing_error
    // group.
    if (!kind.empty())
        entry["artifact_kind"] = std::move(kind);
    return entry;
}

class ResultsApi : public ::testing::Test {
protected:
    TempDir root;
    fs::path save = root / "desktop" / "发票整理";
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<InvoiceAppAPI> api;

    void SetUp() override
    {
        // A process-wide setting, put to the same value before and after each test so that none
        // depends on its neighbours.
        set_explicit_run_context_path("");
        InvoiceAppAPI::Options o;
        o.revision_resolver = [] { return std::string("0123456789abcdef0123456789abcdef01234567"); };
        // The last argument is the secret store; with null, these tests need no Secret Service
        // session.
        o.settings_store = std::make_shared<UserSettingsStore>(root / "s.json", std::vector<fs::path> {}, nullptr);
        o.runtime_data_dir = root / "data";
        o.packaged_diagnostics_dir = root / "packaged";
        o.default_save_path = save;
        o.packaged = true;
        o.build_identity = default_build_identity();
        o.build_identity->emplace("identity_path", "/test/identity.json");
        o.opener = opener;
        api = std::make_unique<InvoiceAppAPI>(std::move(o));
    }

    void TearDown() override
    {
        // Destroyed here while the opener and the temporary folder still exist.
        api.reset();
        set_explicit_run_context_path("");
    }

    run::StageReporter& reporter() { return *Access::events(*api).reporter(); }

    // Creates missing parent folders first. The default content is only a PDF header, which is
    // enough because the recording opener never reads the file.
    fs::path touch(fs::path const& path, std::string const& content = "%PDF-1.4\n")
    {
        fs::create_directories(path.parent_path());
        core::write_file_atomic(path, content);
        return path;
    }

    // Two filed documents of one category, one of another, and one of each held kind.
    void fill()
    {
        // The amounts are picked for the totals: 12.50 and 7.5 differ in decimals and add up to
        // 20.00, while "¥ ---" has no number and must count as a document worth 0.00.
        reporter().add_processed_invoice(filed_entry("inv_1", "餐饮", "¥ 12.50", HOSTILE_SELLER, save / "餐饮" / "a.pdf"));
        reporter().add_processed_invoice(filed_entry("inv_2", "餐饮", "¥ 7.5", "南城小馆", save / "餐饮" / "b.pdf"));
        reporter().add_processed_invoice(filed_entry("inv_3", "打车", "¥ ---", "滴滴出行", save / "打车" / "c.pdf"));
        reporter().add_error_invoice(held_entry("t.pdf", "失败", "URL_PAGE_TIMEOUT", "", "https://fp.example/t", "链接发票"));
        reporter().add_error_invoice(
            held_entry("m.pdf", "待人工复核", "AMOUNT_MISMATCH", "manual_check", save / "待人工复核" / "m.pdf", "人工复核"));
        reporter().add_error_invoice(held_entry("r.pdf", "已保全待确认", "模型判定为非票据，原件已保全", "retention",
            save / "_audit_retention" / "model_rejected" / "r.pdf", "保留记录"));
        reporter().set_stat("emails", 9);
        // Counted twice against a single manual_check entry, so that the summary's figure shows
        // which of the two sources it was taken from.
        reporter().count_manual_check();
        reporter().count_manual_check();
    }
};

TEST_F(ResultsApi, ResultsCarryTheListsTheirGroupsTotalsAndTheSummary)
{
    fill();
    Json results = api->get_results();
    EXPECT_EQ(results["successInvoices"].size(), 3u);
    EXPECT_EQ(results["invoices"], results["successInvoices"]);
    EXPECT_EQ(results["errorInvoices"].size(), 3u);
    Json const& groups = results["groupedErrorInvoices"];
    ASSERT_EQ(groups.size(), 3u);
    // The groups follow artifact_kind: none gives processing_error, "manual_check" gives
    // manual_review and "retention" gives retained_record.
    EXPECT_EQ(groups[0]["key"], "processing_error");
    EXPECT_EQ(groups[1]["key"], "manual_review");
    EXPECT_EQ(groups[2]["key"], "retained_record");
    // Nothing has created the save folder in this test. weakly_canonical accepts a missing tail,
    // where canonical would fail.
    EXPECT_EQ(results["output_path"], fs::weakly_canonical(save).string());
    EXPECT_EQ(results["manual_check_path"], (fs::weakly_canonical(save) / "待人工复核").string());
    EXPECT_EQ(results["summary"]["emails"], 9);
    EXPECT_EQ(results["summary"]["manual_check_count"], 2); // the audit count beats the one entry
    EXPECT_EQ(results["summary"]["processing_error_count"], 1);
    EXPECT_EQ(results["resultBreakdown"], results["summary"]["result_breakdown"]);
    EXPECT_EQ(results["reasonCodeBreakdown"]["URL_PAGE_TIMEOUT"], 1);
    // 打车 comes first although 餐饮 was added first, so the order is not that of insertion. Totals
    // are strings with two decimals.
    EXPECT_EQ(results["categoryTotals"],
        Json::parse(R"([{"category":"打车","count":1,"total":"0.00"},{"category":"餐饮","count":2,"total":"20.00"}])"));
    EXPECT_EQ(results["filedTotal"], "20.00");
    EXPECT_EQ(results["last_export_path"], "");
    EXPECT_EQ(api->get_processed_records(), results["successInvoices"]);
    EXPECT_TRUE(results["build_identity"].is_object());
}

TEST_F(ResultsApi, WorkbookReadsBackWithItsRowsTotalsAndHostileTextsAsText)
{
    fill();
    Json answer = api->export_run_summary();
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["message"], "结果明细已导出");
    fs::path written = answer["path"].get<std::string>();
    EXPECT_EQ(written.parent_path(), fs::weakly_canonical(save));
    EXPECT_TRUE(written.filename().string().starts_with("结果明细_"));
    // The export is remembered by the API; before it, this field was an empty string.
    EXPECT_EQ(api->get_results()["last_export_path"], written.string());

    Json book = read_back(written);
    EXPECT_EQ(book["sheets"], Json::parse(R"(["分类汇总","成功明细","异常记录"])"));
    // Each cell is a pair of type and value. Counts and totals must be numbers ("n") so a
    // spreadsheet can calculate with them, while the detail sheet keeps the amounts as the text
    // shown to the user.
    EXPECT_EQ(book["rows"]["分类汇总"], Json::parse(R"([
        [["s","发票分类"],["s","数量"],["s","金额合计"]],
        [["s","打车"],["n",1],["n",0]],
        [["s","餐饮"],["n",2],["n",20]]])"));
    Json const& filed = book["rows"]["成功明细"];
    // One header row and three documents, so filed[1] is the first document added.
    ASSERT_EQ(filed.size(), 4u);
    EXPECT_EQ(filed[0], Json::parse(R"([["s","日期"],["s","金额"],["s","销售方"],["s","分类"],["s","文件路径"]])"));
    // A seller's formula stays the seller's text.
    EXPECT_EQ(filed[1][2], (Json::array({ "s", HOSTILE_SELLER })));
    EXPECT_EQ(filed[1][1], (Json::array({ "s", "¥ 12.50" })));
    EXPECT_EQ(filed[3][4], (Json::array({ "s", (save / "打车" / "c.pdf").string() })));
    Json const& held = book["rows"]["异常记录"];
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[0][0], (Json::array({ "s", "分组" })));
    EXPECT_EQ(held[1][0], (Json::array({ "s", "真实处理异常" })));
    EXPECT_EQ(held[1][2], (Json::array({ "s", "URL_PAGE_TIMEOUT" })));
    EXPECT_EQ(held[2][0], (Json::array({ "s", "待人工复核" })));
    EXPECT_EQ(held[3][0], (Json::array({ "s", "保留记录" })));
    EXPECT_EQ(held[3][6], (Json::array({ "s", "r.pdf" })));

    // A second export never replaces the first.
    std::string first = core::read_file(written);
    Json again = api->export_run_summary();
    ASSERT_EQ(again["success"], true);
    EXPECT_NE(again["path"], answer["path"]);
    EXPECT_EQ(core::read_file(written), first);
}

TEST(ResultsWorkbook, SameSecondExportsTakeNewNamesAndAnEmptyRunSaysSo)
{
    TempDir root;
    Json none = Json::array();
    // The same stem is passed three times, as if within one second. The first file takes the plain
    // name and the numbering then starts at _2.
    fs::path first = write_results_workbook(root.path(), "结果明细_20260302_101500", none, none);
    fs::path second = write_results_workbook(root.path(), "结果明细_20260302_101500", none, none);
    fs::path third = write_results_workbook(root.path(), "结果明细_20260302_101500", none, none);
    EXPECT_EQ(first.filename(), "结果明细_20260302_101500.xlsx");
    EXPECT_EQ(second.filename(), "结果明细_20260302_101500_2.xlsx");
    EXPECT_EQ(third.filename(), "结果明细_20260302_101500_3.xlsx");
    // Nothing else is left in the folder (no temporary sibling).
    size_t files = 0;
    for (auto const& entry : fs::directory_iterator(root.path()))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 3u);

    Json book = read_back(first);
    // With no records the summary gets a placeholder row with numeric zeros, while both detail
    // sheets keep just their header row.
    EXPECT_EQ(book["rows"]["分类汇总"], Json::parse(R"([
        [["s","发票分类"],["s","数量"],["s","金额合计"]],
        [["s","暂无成功记录"],["n",0],["n",0]]])"));
    EXPECT_EQ(book["rows"]["成功明细"].size(), 1u);
    EXPECT_EQ(book["rows"]["异常记录"].size(), 1u);
}

TEST(ResultsWorkbook, ControlCharactersAndBrokenTextStillGiveAReadableBook)
{
    TempDir root;
    // Each field breaks something different: an amount exactly halfway between two cents, a
    // control character that XML 1.0 forbids, a byte that is not valid UTF-8, and a path longer
    // than a cell may hold.
    Json filed = Json::array({ Json { { "category", "餐饮" }, { "amount", "¥ 1.005" },
        { "merchant", std::string("坏\x01字\xff符") }, { "path", std::string(40000, 'p') } } });
    fs::path path = write_results_workbook(root.path(), "结果明细_x", filed, Json::array());
    Json book = read_back(path);
    Json const& row = book["rows"]["成功明细"][1];
    // The control character is dropped, while the invalid byte becomes U+FFFD, written here as its
    // three UTF-8 bytes.
    EXPECT_EQ(row[2], (Json::array({ "s", "坏字\xEF\xBF\xBD符" })));
    // The path is plain ASCII, so the cut falls exactly on the byte limit and cannot split a
    // character.
    EXPECT_EQ(row[4][1].get<std::string>().size(), MAX_CELL_TEXT_BYTES);
    // 1.005 rounds once, to the even neighbour: 1.00.
    EXPECT_EQ(book["rows"]["分类汇总"][1][2], (Json::array({ "n", 1 })));
}

TEST_F(ResultsApi, ExportIntoAFolderThatCannotBeMadeAnswersFalse)
{
    // A regular file stands where a parent folder is needed. This fails for root as well, which a
    // folder without write permission would not.
    touch(root / "blocker");
    Json answer = api->export_run_summary((root / "blocker" / "sub").string());
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer["message"].get<std::string>().starts_with("结果明细导出失败")) << answer.dump();
    EXPECT_EQ(answer["path"], "");
}

TEST_F(ResultsApi, ViewInvoiceOpensOnlyDocumentsOfTheRunsOwnOutput)
{
    fs::path base = fs::weakly_canonical(save);
    // The space, semicolon and quotes would be altered or split if the path ever passed through a
    // shell; it must reach the opener unchanged.
    fs::path pdf = touch(save / "餐饮" / "发票 a;'b\".pdf");
    fs::path upper = touch(save / "待人工复核" / "SCAN.JPG");
    fs::path script = touch(save / "餐饮" / "run.desktop", "[Desktop Entry]\nExec=sh\n");
    fs::path outside = touch(root / "elsewhere" / "secret.pdf");
    fs::create_directories(save / "links");
    // One link leads out of the output folder and one stays within it, so the verdict has to
    // depend on the target and not on where the link lies.
    fs::create_symlink(outside, save / "links" / "escape.pdf");
    fs::create_symlink(pdf, save / "links" / "inside.pdf");
    fs::path exported = touch(root / "exports" / "结果明细_1.xlsx", "PK");

    // Here path is what the page asks for and opened is what the opener must receive; opened stays
    // empty for refusals. The message is compared as a C string, so the constants behind data()
    // must end in a null character.
    struct Case {
        char const* what;
        fs::path path;
        bool success;
        char const* message;
        fs::path opened;
    };
    // The climbing path starts in 餐饮: the first ".." gives the save folder, the second desktop,
    // the third the temporary root, and from there it reaches a file that exists, so it is refused
    // for its place and not as missing. The sibling folder 发票整理2 begins with the same characters
    // as 发票整理, which a plain string prefix test would let through.
    Case const cases[] = {
        { "a filed document", pdf, true, "已在外部程序中打开文件", base / "餐饮" / "发票 a;'b\".pdf" },
        { "upper-case image in review", upper, true, "已在外部程序中打开文件", base / "待人工复核" / "SCAN.JPG" },
        { "a link inside to a document inside", save / "links" / "inside.pdf", true, "已在外部程序中打开文件",
            base / "餐饮" / "发票 a;'b\".pdf" },
        { "not a document type", script, false, OPEN_NOT_A_DOCUMENT.data(), {} },
        { "outside the output", outside, false, OPEN_OUTSIDE_OUTPUT.data(), {} },
        { "a link leading out", save / "links" / "escape.pdf", false, OPEN_OUTSIDE_OUTPUT.data(), {} },
        { "climbing out", save / "餐饮" / ".." / ".." / ".." / "elsewhere" / "secret.pdf", false, OPEN_OUTSIDE_OUTPUT.data(), {} },
        { "a sibling with the same prefix", touch(root / "desktop" / "发票整理2" / "x.pdf"), false,
            OPEN_OUTSIDE_OUTPUT.data(), {} },
        { "missing inside", save / "餐饮" / "gone.pdf", false, "文件不存在", {} },
        { "a folder", save / "餐饮", false, OPEN_NOT_A_DOCUMENT.data(), {} },
        { "empty", "", false, "文件不存在", {} },
        { "export before it was exported", exported, false, OPEN_OUTSIDE_OUTPUT.data(), {} },
    };
    for (auto const& c : cases) {
        // The opener's list grows over the whole table, so each case compares against the count
        // before its own call.
        size_t before = opener->calls().size();
        Json answer = api->view_invoice(c.path.string());
        EXPECT_EQ(answer["success"], c.success) << c.what << " " << answer.dump();
        EXPECT_EQ(answer["message"], c.message) << c.what;
        auto calls = opener->calls();
        if (c.success) {
            ASSERT_EQ(calls.size(), before + 1) << c.what;
            EXPECT_EQ(calls.back().first, "file");
            // For a link, the opener gets the resolved document and not the link that was asked
            // for.
            EXPECT_EQ(calls.back().second, c.opened) << c.what;
        } else {
            EXPECT_EQ(calls.size(), before) << c.what;
        }
    }

    // The last export may be opened once it is the last export.
    Access::admission(*api).set_last_export_path(exported.string());
    EXPECT_EQ(api->view_invoice(exported.string())["success"], true);
    opener->fail_with("No such file or directory");
    EXPECT_EQ(api->view_invoice(pdf.string()),
        (Json { { "success", false }, { "message", "打开失败: No such file or directory" } }));
}

TEST_F(ResultsApi, OpenFolderCreatesAndOpensOnlyTheOutputFolders)
{
    fs::path base = fs::weakly_canonical(save);
    fs::path file = touch(save / "餐饮" / "a.pdf");
    fs::path outside = root / "elsewhere";
    fs::create_directories(outside);
    fs::create_directories(save);
    // A folder link inside the output that leads out of it; the requests through it below must be
    // judged by where they end.
    fs::create_symlink(outside, save / "door");

    EXPECT_EQ(api->open_folder(save.string()), (Json { { "success", true } }));
    // Neither level exists yet: missing folders under the output are created before opening.
    EXPECT_EQ(api->open_folder((save / "新文件夹" / "深").string()), (Json { { "success", true } }));
    EXPECT_TRUE(fs::is_directory(save / "新文件夹" / "深"));
    EXPECT_EQ(api->open_manual_check_folder(), (Json { { "success", true } }));
    EXPECT_TRUE(fs::is_directory(save / "待人工复核"));

    EXPECT_EQ(api->open_folder(file.string())["message"], std::string(OPEN_NOT_A_FOLDER));
    EXPECT_EQ(api->open_folder(outside.string())["message"], std::string(OPEN_OUTSIDE_OUTPUT));
    EXPECT_EQ(api->open_folder((save / "door").string())["message"], std::string(OPEN_OUTSIDE_OUTPUT));
    // The last part does not exist, so the link above it must be resolved before anything is
    // created. Otherwise the folder would appear in the outside directory, which the next check
    // rules out.
    EXPECT_EQ(api->open_folder((save / "door" / "made").string())["message"], std::string(OPEN_OUTSIDE_OUTPUT));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_EQ(api->open_folder("/")["message"], std::string(OPEN_OUTSIDE_OUTPUT));
    // A path of blanks alone is treated as empty, not as a relative path.
    EXPECT_EQ(api->open_folder("  ")["message"], std::string(OPEN_EMPTY_PATH));

    auto calls = opener->calls();
    // Just the three accepted requests reached the opener; the refused ones left no call.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (std::pair<std::string, fs::path>("folder", base)));
    EXPECT_EQ(calls[1].second, base / "新文件夹" / "深");
    EXPECT_EQ(calls[2].second, base / "待人工复核");

    // The folder of the last export opens too, wherever the user exported to.
    Json exported = api->export_run_summary((root / "exports").string());
    ASSERT_EQ(exported["success"], true);
    EXPECT_EQ(api->open_folder((root / "exports").string()), (Json { { "success", true } }));
    // The permission covers the export folder itself and does not extend to its parent.
    EXPECT_EQ(api->open_folder(root.path().string())["message"], std::string(OPEN_OUTSIDE_OUTPUT));

    opener->fail_with("Permission denied");
    // The opener's text is passed on as it is, whereas view_invoice puts 打开失败 in front of it.
    EXPECT_EQ(api->open_folder(save.string()), (Json { { "success", false }, { "message", "Permission denied" } }));
}

// Both retry calls answer success with a fixed text, although this test has added no records and
// no file named scan.png.
TEST_F(ResultsApi, RetriesOnlyAcknowledge)
{
    EXPECT_EQ(api->retry_all_errors(), (Json { { "success", true }, { "message", "已为您触发全部重试任务" } }));
    EXPECT_EQ(api->retry_single_invoice("scan.png"), (Json { { "success", true }, { "message", "正在重试发票: scan.png" } }));
    EXPECT_TRUE(opener->calls().empty());
}

}
}
