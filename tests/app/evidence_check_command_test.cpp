// tallywick-cli evidence-check over a sealed file written by the production writer.

#include "app/cli_commands.h"
#include "app/evidence_check_command.h"
#include "core/atomic_file.h"
#include "run/run_evidence.h"
#include "run/sealed_run_evidence_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// What one run of the command gives back: the process status and the text written to out.
struct Checked {
    int status;
    std::string out;
};

Checked check(std::vector<std::string> args)
{
    // A one-row command table, so the call goes through run_cli_command's dispatch by name. What
    // lands in err is dropped and never compared.
    CliCommand const commands[] = { { "evidence-check", "PATH", "", evidence_check_command } };
    std::ostringstream out, err;
    // Callers pass only what follows the command name. With the name in front, check({}) hands
    // over one element and check({ "a", "b" }) three.
    args.insert(args.begin(), "evidence-check");
    int status = run_cli_command(commands, args, out, err);
    return { status, out.str() };
}

TEST(EvidenceCheckCommand, SaysValidOrTheFirstFailingCheckWithItsSection)
{
    test_support::TempDir temp;
    fs::path run_root = temp / "run";
    fs::path output = run_root / "output";
    fs::create_directories(output / "电子发票");
    fs::create_directories(run_root / "staging");
    core::write_file_atomic(run_root / "staging" / "a.pdf", "source");
    core::write_file_atomic(output / "电子发票" / "a.pdf", "filed");

    run::RunFinalizationContext context;
    context.run_id = "r1";
    context.output_dir = output;
    context.run_root = run_root;
    // before_exclusive is the day after date_to: the range ends with 2 April, so 3 April is the
    // first day outside it.
    context.request = { .run_id = "r1", .date_from = "2024-04-01", .date_to = "2024-04-02", .save_path = output.string(),
        .channel_id = "qq", .before_exclusive = "2024-04-03", .account_domain = "qq.com", .target_identifier = "某某公司",
        .run_mode = "controlled-run", .run_root = run_root.string(), .evidence_required = true,
        .trusted_revision = "0123456789abcdef0123456789abcdef01234567", .validation_required = true,
        .manifest_included_count = 1 };
    context.started_monotonic_seconds = "1.5";
    context.started_at_utc = "2026-12-18T16:00:00Z";

    // Fixed answers replace the machine's revision, hardware and clock, so the sealed content does
    // not depend on where the test runs.
    run::EvidenceProviders providers;
    providers.revision = [](run::RunRequest const& r) { return r.trusted_revision; };
    providers.hardware = [] { return run::EvidenceHardware { "desktop-standard", std::string(64, 'a') }; };
    // 2.5 seconds in nanoseconds, one second after the started_monotonic_seconds of "1.5" above.
    providers.monotonic_nanoseconds = [] { return std::int64_t(2500000000); };
    // Captures output and run_root by reference; both are declared before the writer and so
    // outlive it.
    providers.lineage_sources = [&](run::RunResult const&) {
        run::LineageSource s;
        s.resolved = true;
        s.document_id = "d1";
        s.source_message_uid = "3";
        s.archive_path = (output / "电子发票" / "a.pdf").string();
        s.candidate_source_path = (run_root / "staging" / "a.pdf").string();
        return std::vector<run::LineageSource> { s };
    };
    run::SealedRunEvidenceWriter writer(providers);
    // capture has to succeed before finalize, whose returned path every later check reads.
    ASSERT_TRUE(writer.capture(context, {}, {}));
    fs::path file = writer.finalize(context, {});

    EXPECT_EQ(check({ file.string() }).out, "valid\n");
    EXPECT_EQ(check({ file.string() }).status, 0);

    // Added after sealing: the sealed file is unchanged, but the output folder no longer matches
    // the inventory in it.
    core::write_file_atomic(output / "stray.txt", "x");
    auto checked = check({ file.string() });
    EXPECT_EQ(checked.out, "invalid: run_evidence_inventory_mismatch (output inventory)\n");
    EXPECT_EQ(checked.status, 1);

    // The stray file is still there, yet the answer is about the file itself: it has to parse
    // before its sections can be compared.
    core::write_file_atomic(file, "{");
    EXPECT_EQ(check({ file.string() }).out, "invalid: unreadable (file)\n");
    EXPECT_EQ(check({}).status, kCliWrongArguments);
    EXPECT_EQ(check({ "a", "b" }).status, kCliWrongArguments);
}

}
}
