/*
 * Checks how a JSON run-context file becomes the context a run works from: which folders and ids
 * are derived, which options are gated, and what an unusable file yields. A table of cases drives
 * the larger tests; each case writes its payload into a fresh temporary folder through load_at and
 * compares keys of the JSON that comes back. The explicit path is process-wide state mirrored in
 * an environment variable, so the test that changes it runs in a fixture that clears it before and
 * after. The remaining tests pass loaded or empty contexts to the helpers for run names, staging
 * paths, folder creation and serialising.
 */
#include "app/run_context.h"

#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Writes a run-context file at `relative` under the folder and loads it.
core::Json load_at(TempDir const& dir, fs::path const& relative, std::string const& text)
{
    fs::path file = dir / relative;
    fs::create_directories(file.parent_path());
    core::write_file_atomic(file, text);
    return load_run_context_file(file, true);
}

// The explicit path and its environment variable outlive a test in the same process. Without
// clearing both ends, the first expectation of an empty context could fail, or a later test could
// pick up a deleted file.
struct ClearRunContext : ::testing::Test {
    void SetUp() override { set_explicit_run_context_path(""); }
    void TearDown() override { set_explicit_run_context_path(""); }
};

// The expected folders are relative because the temporary folder's name is known only at run time;
// run_id is compared as written.
struct RootCase {
    char const* name;
    char const* file;    // where the file lies, relative to the temp folder
    char const* payload; // "@" stands for the temp folder
    char const* run_root;
    char const* run_id;
    char const* output_dir;
    char const* qc_dir;
};

std::string fill(std::string text, fs::path const& root)
{
    // The search restarts at the front after each replacement, so the loop ends only if the root's
    // own path holds no "@".
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, root.string());
    return text;
}

TEST(RunContext, DerivesTheRunRootAndTheFoldersBelowIt)
{
    // The root is the parent of monitoring_dir, or two levels above qc_dir, and the id is its last
    // component: "@/runs/r7/monitoring/qc" gives runs/r7 and r7. An output path outranks qc_dir
    // for the root, so "@/b/out" gives b while qc_dir stays under a. With no hints the file's own
    // folder is the root, unless that folder is monitoring or diagnostics; then its parent is.
    RootCase const cases[] = {
        { "monitoring only", "ctx.json", R"({"monitoring_dir": "@/runs/r42/monitoring"})", "runs/r42", "r42",
            "runs/r42/output", "runs/r42/monitoring/qc" },
        { "qc only", "ctx.json", R"({"qc_dir": "@/runs/r7/monitoring/qc"})", "runs/r7", "r7", "runs/r7/output",
            "runs/r7/monitoring/qc" },
        { "qc wins over nothing but output comes first", "ctx.json",
            R"({"qc_dir": "@/a/monitoring/qc", "locked_output_path": "@/b/out"})", "b", "b", "b/out",
            "a/monitoring/qc" },
        { "empty object in monitoring", "runs/r9/monitoring/ctx.json", "{}", "runs/r9", "r9", "runs/r9/output",
            "runs/r9/monitoring/qc" },
        { "empty object in diagnostics", "runs/r8/diagnostics/ctx.json", "{}", "runs/r8", "r8", "runs/r8/output",
            "runs/r8/monitoring/qc" },
        { "empty object elsewhere", "runs/r10/ctx.json", "{}", "runs/r10", "r10", "runs/r10/output",
            "runs/r10/monitoring/qc" },
        { "explicit root and id, trimmed", "ctx.json", R"({"run_root": "  @/root/  ", "run_id": " ext-1 "})", "root",
            "ext-1", "root/output", "root/monitoring/qc" },
        { "byte-order mark", "ctx.json", "\xEF\xBB\xBF{\"run_root\": \"@/bom\"}", "bom", "bom", "bom/output",
            "bom/monitoring/qc" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto context = load_at(dir, c.file, fill(c.payload, dir.path()));
        EXPECT_EQ(context["enabled"], true);
        EXPECT_EQ(context["controlled_run"], true);
        EXPECT_EQ(context["run_root"], (dir / c.run_root).string());
        EXPECT_EQ(context["run_id"], c.run_id);
        EXPECT_EQ(context["output_dir"], (dir / c.output_dir).string());
        EXPECT_EQ(context["qc_dir"], (dir / c.qc_dir).string());
        // Staging and the trace follow the run root even when another folder was given elsewhere:
        // in the case with both a and b they lie under b.
        EXPECT_EQ(context["staging_dir"], (dir / c.run_root / "staging").string());
        EXPECT_EQ(context["debug_trace_path"], (dir / c.run_root / "diagnostics" / "debug_trace.jsonl").string());
    }
}

TEST(RunContext, LoadedContextCarriesExactlyItsKeys)
{
    TempDir dir;
    // This payload must not go through fill, which would replace the "@" of the address with the
    // folder.
    auto context = load_at(dir, "ctx.json",
        R"({"run_root": "/r", "unknown": 1, "email": " a@qq.com ", "locked_date_from": " 2024-01-01 "})");
    std::vector<std::string> keys;
    for (auto const& [key, value] : context.items())
        keys.push_back(key);
    // The vectors compare order as well as names, so moving a key breaks this test. "unknown" is
    // dropped, "email" comes out as locked_email, and locked_date_to is present although the
    // payload lacks it.
    std::vector<std::string> const expected { "enabled", "explicit_run_context", "run_id", "run_root", "output_dir",
        "staging_dir", "diagnostics_dir", "monitoring_dir", "qc_dir", "debug_trace_path", "locked_email",
        "locked_date_from", "locked_date_to", "disable_auto_local_scan", "autostart_enabled", "autostart_mode",
        "autostart_delay_ms", "autostart_token", "controlled_run", "validation_required", "manifest_included_count" };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(context["locked_email"], "a@qq.com");
    EXPECT_EQ(context["locked_date_from"], "2024-01-01");
}

struct GateCase {
    char const* name;
    char const* payload;
    bool autostart_enabled;
    char const* autostart_mode;
    long long autostart_delay_ms;
    char const* autostart_token;
    bool validation_required;
    long long manifest_included_count;
};

TEST(RunContext, GatesAutostartAndValidationByControlledRun)
{
    // A missing controlled_run counts as true; an explicit false resets every field here. With
    // autostart off, the mode and token are blanked but the delay survives, and the text "250" is
    // read as 250. The delays "abc" and -5 both become 0. A count needs validation_required: 9
    // without it gives 0, and -2 with it gives 0 too.
    GateCase const cases[] = {
        { "controlled off", R"({"controlled_run": false, "autostart_enabled": true, "autostart_mode": "m",
            "autostart_delay_ms": 500, "autostart_token": "t", "validation_required": true,
            "manifest_included_count": 3})",
            false, "", 0, "", false, 0 },
        { "all on", R"({"autostart_enabled": true, "autostart_mode": " qa ", "autostart_delay_ms": 500,
            "autostart_token": "tok", "validation_required": true, "manifest_included_count": 3})",
            true, "qa", 500, "tok", true, 3 },
        { "autostart off keeps the delay only", R"({"autostart_mode": "qa", "autostart_delay_ms": "250",
            "autostart_token": "tok"})",
            false, "", 250, "", false, 0 },
        { "delay not a number", R"({"autostart_enabled": true, "autostart_delay_ms": "abc"})", true, "", 0, "", false,
            0 },
        { "negative delay", R"({"autostart_enabled": true, "autostart_delay_ms": -5})", true, "", 0, "", false, 0 },
        { "count without validation", R"({"manifest_included_count": 9})", false, "", 0, "", false, 0 },
        { "negative count", R"({"validation_required": true, "manifest_included_count": -2})", false, "", 0, "", true,
            0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto context = load_at(dir, "ctx.json", c.payload);
        EXPECT_EQ(context["autostart_enabled"], c.autostart_enabled);
        EXPECT_EQ(context["autostart_mode"], c.autostart_mode);
        EXPECT_EQ(context["autostart_delay_ms"], c.autostart_delay_ms);
        EXPECT_EQ(context["autostart_token"], c.autostart_token);
        EXPECT_EQ(context["validation_required"], c.validation_required);
        EXPECT_EQ(context["manifest_included_count"], c.manifest_included_count);
    }
}

TEST(RunContext, UnusableFilesGiveTheEmptyContext)
{
    char const* const payloads[] = { R"({"enabled": false, "run_root": "/r"})", "[1, 2]", "{not json", "", "\"text\"" };
    for (auto const* payload : payloads) {
        SCOPED_TRACE(payload);
        TempDir dir;
        auto context = load_at(dir, "ctx.json", payload);
        EXPECT_EQ(context, empty_run_context());
        // The empty context lacks this key altogether, so is_controlled_run has to take a missing
        // key as false.
        EXPECT_FALSE(context.contains("controlled_run"));
        EXPECT_FALSE(is_controlled_run(context));
    }
    TempDir dir;
    EXPECT_EQ(load_run_context_file(dir / "missing.json", true), empty_run_context());
    EXPECT_EQ(load_run_context_file(dir.path(), true), empty_run_context()); // a folder, not a file
}

TEST_F(ClearRunContext, ReadsAfreshFromTheExplicitPathOrTheEnvironment)
{
    TempDir dir;
    fs::path file = dir / "ctx.json";
    EXPECT_EQ(load_run_context(), empty_run_context());

    core::write_file_atomic(file, R"({"run_root": "/first"})");
    set_explicit_run_context_path("  " + file.string() + "  ");
    // Asserted rather than expected, since building a string from a null pointer on the next line
    // would be undefined.
    ASSERT_NE(std::getenv(RUN_CONTEXT_ENV), nullptr);
    EXPECT_EQ(std::string(std::getenv(RUN_CONTEXT_ENV)), file.string());
    EXPECT_EQ(load_run_context()["run_root"], "/first");
    EXPECT_EQ(load_run_context()["explicit_run_context"], true);

    // The path is not set again, so seeing "/second" proves that the file is read on each call and
    // not cached.
    core::write_file_atomic(file, R"({"run_root": "/second"})");
    EXPECT_EQ(load_run_context()["run_root"], "/second");

    set_explicit_run_context_path("");
    EXPECT_EQ(std::getenv(RUN_CONTEXT_ENV), nullptr);
    EXPECT_EQ(load_run_context(), empty_run_context());

    ::setenv(RUN_CONTEXT_ENV, file.c_str(), 1);
    // Setting the variable directly finds the same file, but the context reports that the path was
    // not given explicitly.
    auto from_env = load_run_context();
    EXPECT_EQ(from_env["run_root"], "/second");
    EXPECT_EQ(from_env["explicit_run_context"], false);
}

TEST(RunContext, SafeRunIdentifiers)
{
    // Runs of unsuitable characters end up as dashes, and dots and dashes at either end are
    // stripped: "../x y" gives "x-y". If nothing is left, as with "..", the name is "run".
    std::pair<char const*, char const*> const cases[] = {
        { "run 1/a", "run-1-a" },
        { "../x y", "x-y" },
        { "..", "run" },
        { "", "run" },
        { "-.a_b.-", "a_b" },
        { "运行#7", "7" },
        { "ok-1.2_3", "ok-1.2_3" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(safe_run_identifier(input), expected) << input;
}

TEST(RunContext, StagingDirectoryOfARun)
{
    TempDir dir;
    auto context = load_at(dir, "ctx.json", fill(R"({"staging_dir": "@/stage"})", dir.path()));
    // The context's own staging_dir wins and the fallback folder is ignored; an empty context uses
    // the fallback with "staging" below it.
    EXPECT_EQ(make_run_staging_dir(context, "run 1/a", "/unused"), dir / "stage" / "run-1-a");
    EXPECT_EQ(make_run_staging_dir(empty_run_context(), "r", dir / "data"), dir / "data" / "staging" / "r");
    // The helper only computes a path; creating the folder is left to the caller.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST(RunContext, EnsureDirsCreatesTheFoldersOfAnEnabledContextOnly)
{
    TempDir dir;
    auto context = load_at(dir, "runs/r1/ctx.json", "{}");
    ensure_run_context_dirs(context);
    for (auto const* key : { "run_root", "output_dir", "staging_dir", "diagnostics_dir", "monitoring_dir", "qc_dir" })
        EXPECT_TRUE(fs::is_directory(context[key].get<std::string>())) << key;
    // Only folders are created; the trace file itself must not appear.
    EXPECT_FALSE(fs::exists(context["debug_trace_path"].get<std::string>()));

    // A run root alone is not enough: the context stays disabled, so nothing may be created.
    auto disabled = empty_run_context();
    disabled["run_root"] = (dir / "never").string();
    ensure_run_context_dirs(disabled);
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(RunContext, SerialisedForm)
{
    TempDir dir;
    auto context = load_at(dir, "ctx.json",
        fill(R"({"run_root": "@/r", "locked_output_path": "@/out", "autostart_enabled": true,
                 "autostart_delay_ms": 20, "validation_required": true, "manifest_included_count": 4})",
            dir.path()));
    auto serialised = serialize_run_context(context);
    std::vector<std::string> keys;
    for (auto const& [key, value] : serialised.items())
        keys.push_back(key);
    // Order counts here too. The output folder is written as locked_output_path, while output_dir,
    // diagnostics_dir and disable_auto_local_scan are left out.
    std::vector<std::string> const expected { "enabled", "explicit_run_context", "controlled_run", "run_id",
        "run_root", "locked_output_path", "staging_dir", "locked_email", "locked_date_from", "locked_date_to",
        "debug_trace_path", "monitoring_dir", "qc_dir", "autostart_enabled", "autostart_mode", "autostart_delay_ms",
        "autostart_token", "validation_required", "manifest_included_count" };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(serialised["locked_output_path"], (dir / "out").string());
    EXPECT_EQ(serialised["autostart_delay_ms"], 20);
    EXPECT_EQ(serialised["manifest_included_count"], 4);
    // The key is written as false even though the empty context does not hold it.
    EXPECT_EQ(serialize_run_context(empty_run_context())["controlled_run"], false);
}

}
}
