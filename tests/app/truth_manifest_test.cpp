// The manifest check of the audit module, as a function and as tallywick-cli's
// truth-manifest command.

#include "app/cli_commands.h"
#include "app/truth_audit_module.h"
#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Holds check_truth_manifest and the truth-manifest command to one set of rules. A manifest that
// passes is built first, and each case then breaks it in one way and compares the complete error
// list. The command test writes manifests to disk and follows them through argument parsing, the
// printed result, the optional output file and the exit status. Both rest on the fixture's raw
// file, which has to exist before a manifest can pass.
Json complete_row(std::string id, std::string raw)
{
    return { { "truth_id", id }, { "truth_type", "invoice" }, { "document_role", "invoice" },
        { "invoice_date", "2024-04-01" }, { "seller", "某某科技有限公司" }, { "amount", "128.00" },
        { "source_email_id", "11" }, { "file_name", "dzfp.pdf" }, { "raw_path", raw }, { "evidence", "attachment" } };
}

// SetUp makes a directory tree with one raw file that both included rows point to, so "complete"
// really has no defect.
struct TruthManifest : ::testing::Test {
    test_support::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    fs::path manifest_path = dir / "truth" / "manifest.json";

    void SetUp() override
    {
        fs::create_directories(dir / "truth" / "raw");
        core::write_file_atomic(dir / "truth" / "raw" / "a.pdf", "%PDF");
    }

    Json manifest() const
    {
        // Row t1 names the raw file relative to the manifest's directory and row t2 by its
        // absolute path, and both must be found. The excluded row has nothing but an id, which
        // shows that the required fields are not asked of excluded rows.
        return { { "summary", { { "finalized", true }, { "pending_review_count", 0 } } },
            { "included", Json::array({ complete_row("t1", "raw/a.pdf"), complete_row("t2", (dir / "truth" / "raw" / "a.pdf").string()) }) },
            { "excluded", Json::array({ { { "truth_id", "t9" } } }) } };
    }
};

TEST_F(TruthManifest, EachDefectIsOneError)
{
    struct Case {
        char const* name;
        std::function<void(Json&)> change;
        Json errors;
    };
    // The order of the errors matters, as the arrays are compared whole: seller comes before
    // amount. A blank text counts as missing, the text "yes" is not accepted for true, and a
    // missing summary yields one error for each of its two fields with null as the actual value.
    Case const cases[] = {
        { "complete", [](Json&) {}, Json::array() },
        { "not finalized", [](Json& m) { m["summary"]["finalized"] = "yes"; },
            Json::array({ { { "level", "summary" }, { "field", "finalized" }, { "expected", true }, { "actual", "yes" } } }) },
        { "reviews pending", [](Json& m) { m["summary"]["pending_review_count"] = 2; },
            Json::array({ { { "level", "summary" }, { "field", "pending_review_count" }, { "expected", 0 }, { "actual", 2 } } }) },
        { "no summary", [](Json& m) { m.erase("summary"); },
            Json::array({ { { "level", "summary" }, { "field", "finalized" }, { "expected", true }, { "actual", nullptr } },
                { { "level", "summary" }, { "field", "pending_review_count" }, { "expected", 0 }, { "actual", nullptr } } }) },
        { "empty and missing fields", [](Json& m) { m["included"][0]["seller"] = "  "; m["included"][0].erase("amount"); },
            Json::array({ { { "level", "included" }, { "error", "missing_required_field" }, { "truth_id", "t1" }, { "field", "seller" } },
                { { "level", "included" }, { "error", "missing_required_field" }, { "truth_id", "t1" }, { "field", "amount" } } }) },
        { "raw file missing", [](Json& m) { m["included"][1]["raw_path"] = "raw/gone.pdf"; },
            Json::array({ { { "level", "included" }, { "error", "raw_path_not_found" }, { "truth_id", "t2" }, { "path", "raw/gone.pdf" } } }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manifest for each case keeps one change from leaking into the next.
        Json m = manifest();
        c.change(m);
        Json result = check_truth_manifest(m, manifest_path);
        EXPECT_EQ(result["errors"], c.errors);
        // The result's finalized means "no errors at all", not the summary's flag: with a missing
        // raw file the summary still says true and the result says false.
        EXPECT_EQ(result["finalized"], c.errors.empty());
        // Rows with defects are still counted, so the counts stay the same in all cases.
        EXPECT_EQ(result["included_count"], 2);
        EXPECT_EQ(result["excluded_count"], 1);
        EXPECT_EQ(result["manifest"], manifest_path.string());
    }
}

TEST_F(TruthManifest, TheCommandPrintsWritesAndSaysFailureByItsStatus)
{
    CliCommand const commands[] = { { "truth-manifest", "--truth-manifest PATH [--output PATH]", "", truth_manifest_command } };
    // Returns the exit status and overwrites out_text with what this call printed; the error
    // stream is dropped.
    auto run = [&](std::vector<std::string> args, std::string& out_text) {
        std::ostringstream out, err;
        int status = run_cli_command(commands, args, out, err);
        out_text = out.str();
        return status;
    };
    std::string out;
    core::write_json_atomic(manifest_path, manifest());
    // The reports directory is not created here, so reading the file back also shows that the
    // command's write makes missing parents.
    fs::path output = dir / "reports" / "check.json";
    EXPECT_EQ(run({ "truth-manifest", "--truth-manifest", manifest_path.string(), "--output", output.string() }, out), 0);
    EXPECT_EQ(core::parse_json(out)["finalized"], true);
    EXPECT_EQ(core::parse_json(core::read_file(output)), core::parse_json(out));

    Json broken = manifest();
    broken["summary"]["finalized"] = false;
    core::write_json_atomic(manifest_path, broken);
    // A manifest with defects gives status 1 but still prints its result, which the next check
    // reads.
    EXPECT_EQ(run({ "truth-manifest", "--truth-manifest", manifest_path.string() }, out), 1);
    EXPECT_EQ(core::parse_json(out)["errors"].size(), 1u);

    core::write_file_atomic(manifest_path, "{not json");
    EXPECT_EQ(run({ "truth-manifest", "--truth-manifest", manifest_path.string() }, out), 1);
    EXPECT_EQ(run({ "truth-manifest" }, out), kCliWrongArguments);
    // The manifest on disk is still the broken one, which would give 1 if it were read; the
    // wrong-arguments status shows that options are checked first.
    EXPECT_EQ(run({ "truth-manifest", "--truth-manifest", manifest_path.string(), "--bogus" }, out), kCliWrongArguments);
}

}
}
