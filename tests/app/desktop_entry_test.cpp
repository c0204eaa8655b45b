/*
 * Tests the steps of application start-up: options are parsed, the window is fitted to the screen,
 * the interface files are checked for their markers, and a start-up record is written. The groups
 * share no state and call their functions directly with made-up input; the file-based ones work in
 * a temporary folder, except for one check of the shipped page. Bad options, incomplete interface
 * files and a wrong run-context path end in a StartupFailure, whose text some tests compare, while
 * a start-up record that cannot be written is ignored.
 */
#include "app/desktop_entry.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>

namespace tallywick::app {
namespace {

using core::Json;

TEST(DesktopEntryCommandLine, ReadsTheOptionsItKnowsAndIgnoresTheRest)
{
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> run_context;
        std::optional<std::string> worker;
        bool serve;
        std::optional<uint16_t> port;
    };
    // --run-context takes tokens up to the next one that starts with -- and joins them with one
    // blank, so C:\My and Runs\ctx.json become one path and --serve is still read. The form with =
    // splits at the first =, so /x/y=z.json stays whole, and outer blanks go. The worker option
    // takes a single token, so stray is ignored.
    std::vector<Case> const cases {
        { {}, std::nullopt, std::nullopt, false, std::nullopt },
        // A path with a blank that the caller's shell split into two tokens.
        { { "--run-context", "C:\\My", "Runs\\ctx.json" }, "C:\\My Runs\\ctx.json", std::nullopt, false, std::nullopt },
        { { "--run-context", "/tmp/a b", "c.json", "--serve" }, "/tmp/a b c.json", std::nullopt, true, std::nullopt },
        { { "--run-context=/x/y=z.json" }, "/x/y=z.json", std::nullopt, false, std::nullopt },
        { { "--run-context=  /x/ctx.json  " }, "/x/ctx.json", std::nullopt, false, std::nullopt },
        { { "--run-context" }, std::nullopt, std::nullopt, false, std::nullopt },
        { { "--run-context=" }, std::nullopt, std::nullopt, false, std::nullopt },
        { { "--frobnicate", "--url-recovery-worker", "/jobs/1/request.json", "stray" }, std::nullopt,
            "/jobs/1/request.json", false, std::nullopt },
        { { "--serve", "--port", "8765" }, std::nullopt, std::nullopt, true, 8765 },
        { { "--port=9000", "--serve", "--unknown=1" }, std::nullopt, std::nullopt, true, 9000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto line = parse_command_line(c.args);
        EXPECT_EQ(line.run_context_path, c.run_context);
        EXPECT_EQ(line.worker_job_path, c.worker);
        EXPECT_EQ(line.serve, c.serve);
        EXPECT_EQ(line.port, c.port);
    }
    // Port 0 and 70000 lie outside 1 to 65535, and 12ab has trailing letters. A missing value is
    // fatal for --port and the worker option, whereas --run-context without one counts as not
    // given.
    for (std::vector<std::string> bad : { std::vector<std::string> { "--port", "0" }, { "--port", "70000" },
             { "--port", "12ab" }, { "--port" }, { "--url-recovery-worker" } }) {
        EXPECT_THROW(parse_command_line(bad), StartupFailure) << testing::PrintToString(bad);
    }
    EXPECT_NE(usage_text("1.0").find("Internal QA run-context JSON path."), std::string::npos);
    // The worker option is accepted but left out of the help text.
    EXPECT_EQ(usage_text("1.0").find("url-recovery-worker"), std::string::npos);
}

TEST(DesktopEntryGeometry, FitsTheWindowIntoTheFirstWorkArea)
{
    struct Case {
        std::string name;
        std::optional<platform::ScreenInfo> screen;
        WindowGeometry expected;
    };
    auto screen = [](platform::ScreenRect frame, platform::ScreenRect work) {
        return std::optional<platform::ScreenInfo>(platform::ScreenInfo { frame, work });
    };
    // The size is the work area less 24 in each direction, at most 1360x840 and at least 760x560,
    // then centred: 1280-24 is 1256 and x is 12. In 700x500 the floor wins, the minimum size drops
    // to it too, and x is 0, not -30. On the large screen y is 32 + (1408-840)/2 = 316.
    std::vector<Case> const cases {
        { "1280x720 work area", screen({ 0, 0, 1280, 760 }, { 0, 0, 1280, 720 }), { 1256, 696, 900, 620, 12, 12 } },
        { "700x500 work area", screen({ 0, 0, 700, 500 }, { 0, 0, 700, 500 }), { 760, 560, 760, 560, 0, 0 } },
        { "large screen keeps the baseline, centred", screen({ 0, 0, 2560, 1440 }, { 0, 32, 2560, 1408 }),
            { 1360, 840, 900, 620, 600, 32 + 284 } },
        { "offset work area on a second desktop position", screen({ 1920, 0, 1280, 720 }, { 1920, 0, 1280, 720 }),
            { 1256, 696, 900, 620, 1932, 12 } },
        { "empty work area falls back to the frame", screen({ 10, 20, 1280, 720 }, { 0, 0, 0, 0 }),
            { 1256, 696, 900, 620, 22, 32 } },
        { "no screen", std::nullopt, { 1360, 840, 900, 620, std::nullopt, std::nullopt } },
        { "no usable area at all", screen({ 0, 0, 0, 0 }, { 0, 0, -5, 10 }),
            { 1360, 840, 900, 620, std::nullopt, std::nullopt } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto g = compute_window_geometry(c.screen);
        EXPECT_EQ(g.width, c.expected.width);
        EXPECT_EQ(g.height, c.expected.height);
        EXPECT_EQ(g.min_width, c.expected.min_width);
        EXPECT_EQ(g.min_height, c.expected.min_height);
        EXPECT_EQ(g.x, c.expected.x);
        EXPECT_EQ(g.y, c.expected.y);
    }
}

class FrontendVerification : public ::testing::Test {
protected:
    void write_bundle(std::string html, std::string script)
    {
        std::filesystem::create_directories(m_dir / "templates");
        core::write_file_atomic(m_dir / "templates" / "index.html", html);
        core::write_file_atomic(m_dir / "templates" / "index_app.js", script);
    }

    // Returns the failure's text, or an empty string when the check passes. Other exception types
    // are not caught here and fail the test.
    std::string failure_text()
    {
        try {
            verify_frontend(m_dir.path());
        } catch (StartupFailure const& failure) {
            return failure.text();
        }
        return {};
    }

    test_support::TempDir m_dir;
};

TEST_F(FrontendVerification, AcceptsMarkersSpreadOverBothFiles)
{
    // The page starts with a UTF-8 byte order mark, which must not hide the title marker.
    write_bundle("\xEF\xBB\xBF<title>Tallywick</title><style>:root { color-scheme: dark; }</style>",
        "const APP_VISIBLE_COPY = {\n  name: \"Tallywick\",\n  subtitle: \"票鹊 · 发票整理\",\n};");
    EXPECT_EQ(failure_text(), "");
}

TEST_F(FrontendVerification, NamesEveryMissingMarker)
{
    // The script lacks a subtitle. The marker in the message ends before the closing quote, so a
    // longer text that starts with 票鹊 satisfies it.
    write_bundle("<title>Tallywick</title> color-scheme: dark;", "const APP_VISIBLE_COPY = { name: \"Tallywick\" };");
    EXPECT_EQ(failure_text(),
        "Frontend asset verification failed. The application stopped because the packaged interface files are "
        "incomplete or inconsistent (missing markers: subtitle: \"票鹊).");

    write_bundle("", "subtitle: '票鹊'");
    // Single quotes do not match the marker, which has a double quote, so the subtitle is among
    // the five.
    EXPECT_EQ(missing_frontend_markers("", "subtitle: '票鹊'").size(), 5u);
}

TEST_F(FrontendVerification, ReportsMissingFilesByPath)
{
    // The page is looked for before the script, so with neither present the HTML is named.
    EXPECT_EQ(failure_text(), "Frontend HTML not found: " + (m_dir / "templates" / "index.html").string());
    std::filesystem::create_directories(m_dir / "templates");
    core::write_file_atomic(m_dir / "templates" / "index.html", "<title>Tallywick</title>");
    EXPECT_EQ(failure_text(), "Frontend app bundle not found: " + (m_dir / "templates" / "index_app.js").string());
}

TEST(FrontendBundle, TheShippedPageCarriesEveryMarker)
{
    EXPECT_NO_THROW(verify_frontend(TW_SOURCE_DIR));
}

TEST(StartupRecordFile, EachMilestoneRewritesTheWholeRecord)
{
    test_support::TempDir dir;
    auto context = download_marker_report("/opt/tallywick");
    // The folder diag does not exist yet, so the first write has to create it.
    StartupRecord record(dir / "diag" / "webview_startup.json", context);
    record.write("preflight_ok", Json { { "runtime_dir", "" }, { "packaged", false } });
    auto first = core::parse_json(core::read_file(record.path()));
    EXPECT_EQ(first["stage"], "preflight_ok");
    EXPECT_EQ(first["packaged"], false);
    EXPECT_EQ(first["download_marker_app_root"], "/opt/tallywick");
    EXPECT_EQ(first["download_marker_failed_paths"], Json::array());
    std::string const stamp = first["timestamp"];
    // 19 characters fit YYYY-MM-DDTHH:MM:SS, with T at index 10 and no zone or fraction.
    EXPECT_EQ(stamp.size(), 19u);
    EXPECT_EQ(stamp[10], 'T');
    auto keys = std::vector<std::string> {};
    for (auto const& [key, value] : first.items())
        keys.push_back(key);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "timestamp");
    EXPECT_EQ(keys[1], "stage");
    EXPECT_EQ(keys[2], "download_marker_cleanup_enabled");

    record.write("startup_failed", Json { { "error", "前端文件缺失" } });
    std::string text = core::read_file(record.path());
    EXPECT_NE(text.find("前端文件缺失"), std::string::npos); // non-ASCII kept
    EXPECT_NE(text.find("\n  \"stage\""), std::string::npos); // indent two
    auto second = core::parse_json(text);
    EXPECT_EQ(second["stage"], "startup_failed");
    // packaged came from the first write; its absence shows that fields are not merged.
    EXPECT_FALSE(second.contains("packaged"));

    // An unwritable place never stops start-up.
    core::write_file_atomic(dir / "blocker", "x");
    // blocker is a regular file, so no folder of that name can be made and the write fails.
    StartupRecord blocked(dir / "blocker" / "webview_startup.json", context);
    EXPECT_NO_THROW(blocked.write("preflight_ok"));
}

TEST(RunContextOption, MustNameAnExistingFile)
{
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "my runs");
    core::write_file_atomic(dir / "my runs" / "ctx.json", "{}");
    EXPECT_EQ(resolve_run_context_path((dir / "my runs" / "ctx.json").string()), dir / "my runs" / "ctx.json");
    try {
        resolve_run_context_path((dir / "nope.json").string());
        ADD_FAILURE() << "a missing file was accepted";
    } catch (StartupFailure const& failure) {
        EXPECT_EQ(failure.text(), "Run context file not found: " + (dir / "nope.json").string());
    }
    // An existing folder is refused as well; the path must name a file.
    EXPECT_THROW(resolve_run_context_path(dir.path().string()), StartupFailure);
}

}
}
