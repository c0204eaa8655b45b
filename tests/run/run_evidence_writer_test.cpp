// The sealed evidence of a controlled run: capture, abandon and finalize on real files,
// then the validator over what was written, untouched and tampered with.

#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "run/run_coordinator.h"
#include "run/run_evidence.h"
#include "run/run_evidence_validator.h"
#include "run/sealed_run_evidence_writer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tallywick;
using core::Json;
namespace fs = std::filesystem;

namespace {

// Forty hex digits. A seven-digit short form is refused by the validator, as one row of the
// tampering table shows.
constexpr char const* REVISION = "0123456789abcdef0123456789abcdef01234567";
constexpr char const* FINGERPRINT = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";

// Creates missing folders and replaces an existing file. Binary mode keeps the bytes the same on
// every platform, which the digests and sizes depend on, and the temporary stream is closed at the
// end of the statement, so the next read sees the full content.
void write_bytes(fs::path const& file, std::string const& bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Turns the writer's and the validator's exception types into their code, so a table can compare
// plain strings. An exception of another type passes through and fails the test.
std::string code_of(std::function<void()> const& action)
{
    try {
        action();
    } catch (run::RunEvidenceError const& e) {
        return e.code();
    } catch (run::RunEvidenceInvalid const& e) {
        return e.code();
    }
    return "no failure";
}

// Members are public: the case tables change them through a reference.
class RunEvidenceTest : public ::testing::Test {
public:
    test_support::TempDir temp;
    // The folders are built from the members above them, so the declaration order must stay: temp,
    // run root, then output and staging.
    fs::path run_root = temp / "run";
    fs::path output = run_root / "output";
    fs::path staging = run_root / "staging";
    std::vector<run::LineageSource> sources;
    // The end of the run on the monotonic clock, 12.25 s. With the start of 10.5 s from context()
    // the elapsed time is 1.75 s.
    std::int64_t ended_nanoseconds { 12250000000 };

    // Lays out two source files, their two archived copies and one file for review that belongs to
    // no source. The table tests call it again by hand for every row, so it must restore all that
    // a row may change: the files and the source list.
    void SetUp() override
    {
        write_bytes(staging / "a.pdf", "source bytes of a");
        write_bytes(staging / "b.xml", "source bytes of b");
        write_bytes(output / "电子发票" / "a.pdf", "archived a");
        write_bytes(output / "电子发票" / "b.pdf", "archived b");
        write_bytes(output / "待人工复核" / "note.txt", "kept for review");
        sources = { source("doc-a", "11", "电子发票/a.pdf", staging / "a.pdf"),
            source("doc-b", "12", "电子发票/b.pdf", staging / "b.xml") };
    }

    run::LineageSource source(std::string id, std::string uid, std::string archived, fs::path from)
    {
        run::LineageSource s;
        s.resolved = true;
        s.document_id = std::move(id);
        s.source_message_uid = std::move(uid);
        s.source_kind = "attachment";
        s.archive_path = (output / archived).string();
        s.candidate_source_path = from.string();
        // The payload names the same file as the candidate path. The chain is still expected to
        // hold one digest, so the path must not be counted twice.
        s.payload = { { "pdf_path", from.string() }, { "info_json", { { "InvoiceNumber", "2431" } } },
            { "metadata", { { "model", "glm-ocr" } } } };
        return s;
    }

    // Builds a context that passes every scope check; a test then spoils one value. The output
    // folder has to be "output" directly under the run root, and the path in the request has to
    // name the same folder as the context.
    run::RunFinalizationContext context()
    {
        run::RunFinalizationContext c;
        c.run_id = "run-1";
        c.staging_dir = staging;
        c.output_dir = output;
        c.run_root = run_root;
        auto& r = c.request;
        r.run_id = "run-1";
        r.date_from = "2024-04-01";
        r.date_to = "2024-04-02";
        r.before_exclusive = "2024-04-03";
        r.save_path = output.string();
        // Mixed case on purpose, here and in the channel, since the evidence is expected to hold
        // both in lower case.
        r.account_domain = "QQ.com";
        r.channel_id = "QQ";
        r.target_identifier = "某某科技有限公司";
        r.run_mode = "controlled-run";
        r.run_root = run_root.string();
        r.evidence_required = true;
        r.validation_required = true;
        r.manifest_included_count = 2;
        c.started_monotonic_seconds = "10.5";
        c.started_at_utc = "2026-12-18T16:42:04.000000Z";
        return c;
    }

    // Returns a writer whose clocks, revision and hardware are fixed, so the sealed values can be
    // compared literally. The source list and the end time are read from the fixture when asked
    // for, so changes made to them before the capture count.
    std::shared_ptr<run::SealedRunEvidenceWriter> writer()
    {
        run::EvidenceProviders p;
        p.revision = [](run::RunRequest const&) { return std::string(REVISION); };
        p.hardware = [] { return run::EvidenceHardware { "desktop-standard", FINGERPRINT }; };
        p.monotonic_nanoseconds = [this] { return ended_nanoseconds; };
        // This is 16:43:20, 76 seconds after the start time in context(), while the monotonic
        // clocks are 1.75 s apart. An elapsed time taken from the wrong pair of clocks would
        // therefore show.
        p.utc_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797612200)); };
        p.lineage_sources = [this](run::RunResult const&) { return sources; };
        return std::make_shared<run::SealedRunEvidenceWriter>(std::move(p));
    }

    // Capture and finalize must go through the same writer, because finalize seals what capture
    // stored and fails with run_lineage_not_captured when there is nothing.
    fs::path seal(run::RunFinalizationContext const& c, run::RunResult const& result = {})
    {
        auto w = writer();
        EXPECT_TRUE(w->capture(c, result, [] { return true; }));
        return w->finalize(c, result);
    }

    // Reads the evidence back from disk, so the tests work on what was really written.
    Json sealed()
    {
        return core::parse_json(core::read_file(seal(context())));
    }
};

TEST_F(RunEvidenceTest, AFinalizedRunIsValidAndNamesEveryOutputFileWithItsSources)
{
    fs::path file = seal(context());
    // The evidence lies beside the output folder, not in it, and so does not appear in its own
    // inventory. The canonical form is needed because the temporary folder may be reached through
    // a link.
    EXPECT_EQ(file, fs::canonical(run_root) / "diagnostics" / "run_evidence.json");
    Json evidence = core::parse_json(core::read_file(file));

    std::vector<std::string> keys;
    for (auto it = evidence.begin(); it != evidence.end(); ++it)
        keys.push_back(it.key());
    // Compares names and order together: a missing, extra or moved key fails.
    EXPECT_EQ(keys, std::vector<std::string>(run::RUN_EVIDENCE_KEYS.begin(), run::RUN_EVIDENCE_KEYS.end()));
    // 12.25 - 10.5 = 1.75, written as text with nine decimals. Times are kept as text, so no
    // rounding of a float can change the digest.
    EXPECT_EQ(evidence["elapsed_seconds"], "1.750000000");
    EXPECT_EQ(evidence["ended_monotonic_seconds"], "12.250000000");
    EXPECT_EQ(evidence["scope"]["account_domain"], "qq.com");
    EXPECT_EQ(evidence["scope"]["account_channel"], "qq");
    // Three files, though only two have a source: the inventory covers the whole output folder,
    // including the file kept for review.
    EXPECT_EQ(evidence["output_inventory"].size(), 3u);

    Json row = evidence["lineage"][0];
    EXPECT_EQ(row["output_relative_path"], "电子发票/a.pdf");
    // The source digest comes from the staging file and the output digest from the archived copy.
    // Their contents differ, so swapping the two would be noticed.
    EXPECT_EQ(row["source_chain_sha256s"], Json::array({ core::sha256_hex("source bytes of a") }));
    EXPECT_EQ(row["output_sha256"], core::sha256_hex("archived a"));
    EXPECT_EQ(row["artifact_role"], "invoice");
    EXPECT_EQ(row["transformation_type"], "attachment");
    EXPECT_EQ(row["provider_type"], "glm-ocr");
    EXPECT_EQ(row["source_email_uid"], "11");

    auto files = run::validate_finalized_run_evidence(evidence, run_root);
    // The validator returns only the files named in the lineage, so the review file is absent. The
    // keys are lower-cased canonical paths, and a lookup has to build its key the same way.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at(core::unicode_lower((fs::canonical(output) / "电子发票" / "b.pdf").string())), core::sha256_hex("archived b"));
}

TEST_F(RunEvidenceTest, AnyChangeAfterSealingFailsValidationAtTheSectionItTouches)
{
    // Recomputes the whole-file digest after a change, as a forger would.
    auto reseal = [](Json& e) { e["evidence_digest"] = run::evidence_digest(e); };
    // A change can touch the parsed evidence, the files on disk or both, and the code names the
    // check expected to catch it.
    struct Case {
        char const* name;
        std::function<void(Json&, RunEvidenceTest&)> change;
        char const* code;
    };
    // An edit without resealing normally stops at the whole-file digest; resealing gets past it
    // and tests the section's own check. Four rows (schema version, short revision, missing key,
    // other run root) are not resealed and still expect invalid_run_evidence, so the form is
    // checked before the digest. A changed archived file breaks both lineage and inventory, and
    // the lineage code is the one expected.
    Case const cases[] = {
        { "untouched", [](Json&, RunEvidenceTest&) {}, "no failure" },
        { "one byte of an archived file", [](Json&, RunEvidenceTest& t) { write_bytes(t.output / "电子发票" / "a.pdf", "archived A"); },
            "lineage_output_mismatch" },
        { "a file added to the output", [](Json&, RunEvidenceTest& t) { write_bytes(t.output / "extra.pdf", "x"); },
            "run_evidence_inventory_mismatch" },
        { "a file not in the lineage changed", [](Json&, RunEvidenceTest& t) { write_bytes(t.output / "待人工复核" / "note.txt", "kept for reviex"); },
            "run_evidence_inventory_mismatch" },
        { "an archived file removed", [](Json&, RunEvidenceTest& t) { fs::remove(t.output / "电子发票" / "b.pdf"); },
            "lineage_output_mismatch" },
        { "a scope value edited", [](Json& e, RunEvidenceTest&) { e["scope"]["mailbox"] = "Sent"; }, "run_evidence_digest_mismatch" },
        { "a scope value edited and resealed", [reseal](Json& e, RunEvidenceTest&) { e["scope"]["mailbox"] = "Sent"; reseal(e); },
            "run_evidence_scope_mismatch" },
        { "hardware differing from the scope", [reseal](Json& e, RunEvidenceTest&) { e["hardware_mode"] = "other"; reseal(e); },
            "run_evidence_scope_mismatch" },
        { "a float slipped in", [](Json& e, RunEvidenceTest&) { e["scope"]["date_from"] = 1.5; },
            "run_evidence_digest_mismatch" },
        { "schema version", [](Json& e, RunEvidenceTest&) { e["schema_version"] = 2; }, "invalid_run_evidence" },
        { "short revision", [](Json& e, RunEvidenceTest&) { e["candidate_revision"] = "0123456"; }, "invalid_run_evidence" },
        { "a key missing", [](Json& e, RunEvidenceTest&) { e.erase("ended_at_utc"); }, "invalid_run_evidence" },
        { "another run root", [](Json& e, RunEvidenceTest& t) { e["run_root"] = (t.temp / "elsewhere").string(); }, "invalid_run_evidence" },
        { "validation not required", [reseal](Json& e, RunEvidenceTest&) { e["validation_required"] = false; reseal(e); },
            "validation_evidence_scope_mismatch" },
        { "elapsed not the difference", [reseal](Json& e, RunEvidenceTest&) { e["elapsed_seconds"] = "1.7"; reseal(e); },
            "invalid_timing_boundary" },
        { "ended before started", [reseal](Json& e, RunEvidenceTest&) { e["ended_monotonic_seconds"] = "9"; e["elapsed_seconds"] = "-1.5"; reseal(e); },
            "invalid_timing_boundary" },
        { "a naive UTC time", [reseal](Json& e, RunEvidenceTest&) { e["ended_at_utc"] = "2026-12-18T16:43:20"; reseal(e); },
            "invalid_run_time" },
        { "a row escaping the output", [reseal](Json& e, RunEvidenceTest&) { e["lineage"][0]["output_relative_path"] = "../diagnostics/run_evidence.json"; reseal(e); },
            "lineage_output_escape" },
        { "a sibling folder sharing the prefix", [reseal](Json& e, RunEvidenceTest& t) {
                // The sibling file exists and has the right bytes, so nothing but its place is
                // wrong. "output-evil" begins with "output", which a plain comparison of path
                // prefixes would accept.
                write_bytes(t.run_root / "output-evil" / "a.pdf", "archived a");
                e["lineage"][0]["output_relative_path"] = "../output-evil/a.pdf";
                reseal(e); },
            "lineage_output_escape" },
        { "the lineage digest", [reseal](Json& e, RunEvidenceTest&) { e["lineage_digest"] = std::string(64, '0'); reseal(e); },
            "lineage_digest_mismatch" },
        { "an extra identity in a row", [reseal](Json& e, RunEvidenceTest&) {
                e["lineage"][0]["email_address"] = "someone@qq.com";
                // The lineage digest is redone first, because resealing hashes the evidence as it
                // stands, this digest included. In the other order the whole-file digest would be
                // stale and hide the check meant here.
                e["lineage_digest"] = run::lineage_digest(e["lineage"]);
                reseal(e); },
            "lineage_contains_forbidden_identity" },
        { "two rows naming one file", [reseal](Json& e, RunEvidenceTest&) {
                // The second row takes over path, digest and size of the first, so each row agrees
                // with the file by itself and only the double use is wrong.
                e["lineage"][1]["output_relative_path"] = e["lineage"][0]["output_relative_path"];
                e["lineage"][1]["output_sha256"] = e["lineage"][0]["output_sha256"];
                e["lineage"][1]["output_size"] = e["lineage"][0]["output_size"];
                e["lineage_digest"] = run::lineage_digest(e["lineage"]);
                reseal(e); },
            "duplicate_lineage_assignment" },
        { "a short source digest", [reseal](Json& e, RunEvidenceTest&) {
                e["lineage"][0]["source_chain_sha256s"] = Json::array({ "abc" });
                e["lineage_digest"] = run::lineage_digest(e["lineage"]);
                reseal(e); },
            "invalid_document_lineage" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A row may leave extra files or folders behind, which would spoil the inventory of the
        // next one, so the tree is wiped and laid out again.
        fs::remove_all(temp.path());
        SetUp();
        // Sealed before the change is made, so each row starts from evidence that the untouched
        // row shows to be valid.
        Json evidence = sealed();
        c.change(evidence, *this);
        EXPECT_EQ(code_of([&] { run::validate_finalized_run_evidence(evidence, run_root); }), c.code);
    }
}

TEST_F(RunEvidenceTest, CaptureRefusesLineageItCannotProve)
{
    struct Case {
        char const* name;
        std::function<void(RunEvidenceTest&, run::RunFinalizationContext&, run::RunResult&)> change;
        char const* code;
    };
    Case const cases[] = {
        { "a failed run with nothing archived",
            [](RunEvidenceTest& t, run::RunFinalizationContext& c, run::RunResult& r) {
                t.sources.clear();
                // Validation is switched off here, and the empty lineage is still refused: a
                // failed run does not get the exception that a cancelled one has.
                c.request.validation_required = false;
                r.reason_code = "IMAP_LOGIN_FAILED";
            },
            "required_lineage_empty" },
        { "validation required and nothing archived",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) { t.sources.clear(); }, "required_lineage_empty" },
        { "the only source inside the output",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) {
                // Both references to the staging file have to go. With the payload left in place
                // its pdf_path would still name a source outside the output.
                t.sources[0].candidate_source_path = t.sources[0].archive_path;
                t.sources[0].payload = Json::object();
            },
            "lineage_source_chain_missing" },
        { "two outcomes of one document",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) { t.sources[1].document_id = "doc-a"; },
            "lineage_document_identity_invalid" },
        { "no mail UID", [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) { t.sources[1].source_message_uid = "  "; },
            "lineage_source_uid_missing" },
        { "the archived file is gone",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) { fs::remove(t.sources[0].archive_path); },
            "lineage_output_missing" },
        { "the archived file outside the output",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) { t.sources[0].archive_path = (t.staging / "a.pdf").string(); },
            "lineage_output_escape" },
        { "an output folder elsewhere than run_root/output",
            [](RunEvidenceTest& t, run::RunFinalizationContext& c, run::RunResult&) {
                // The folder exists, and request and context agree on it, so the only thing left
                // to object to is that it is not the output folder under the run root.
                fs::create_directories(t.temp / "elsewhere");
                c.request.save_path = (t.temp / "elsewhere").string();
                c.output_dir = t.temp / "elsewhere";
            },
            "evidence_output_dir_mismatch" },
        { "no company", [](RunEvidenceTest&, run::RunFinalizationContext& c, run::RunResult&) { c.request.target_identifier = ""; },
            "incomplete_production_evidence_scope" },
        { "no version", [](RunEvidenceTest&, run::RunFinalizationContext& c, run::RunResult&) { c.request.candidate_version = ""; },
            "incomplete_production_evidence_scope" },
        { "a duplicate-marked twin is skipped",
            [](RunEvidenceTest& t, run::RunFinalizationContext&, run::RunResult&) {
                // The copy has the same document id as the first source, which would be refused as
                // a double identity if the duplicate mark did not take it out of the lineage.
                auto twin = t.sources[0];
                twin.duplicate = true;
                t.sources.push_back(twin);
            },
            "no failure" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp.path());
        SetUp();
        auto ctx = context();
        run::RunResult result;
        c.change(*this, ctx, result);
        auto w = writer();
        // No authorization callback is passed, so the code can only come from the checks on scope
        // and lineage.
        EXPECT_EQ(code_of([&] { w->capture(ctx, result, {}); }), c.code);
    }
}

// The same refusal as in the table, looked at from the user's side: an upper-case reason code and
// a message that must mention the folder name "output".
TEST_F(RunEvidenceTest, AnOutputFolderElsewhereIsRefusedWithAReasonTheUserCanRead)
{
    fs::create_directories(temp / "elsewhere");
    auto c = context();
    c.request.save_path = (temp / "elsewhere").string();
    try {
        writer()->capture(c, {}, {});
        ADD_FAILURE() << "captured an output folder the validator would never find";
    } catch (run::RunEvidenceError const& e) {
        EXPECT_EQ(e.reason_code(), "EVIDENCE_OUTPUT_DIR_MISMATCH");
        EXPECT_NE(e.user_message().find("output"), std::string::npos);
    }
}

TEST_F(RunEvidenceTest, ACancelledRunWithNothingArchivedSealsAFileThatValidationRejects)
{
    sources.clear();
    run::RunResult cancelled;
    // This flag is the only difference from the table row where validation is required and nothing
    // was archived, which is refused. Here the file is sealed with an empty lineage, and it is
    // left to the validator to reject it.
    cancelled.cancelled = true;
    fs::path file = seal(context(), cancelled);
    Json evidence = core::parse_json(core::read_file(file));
    EXPECT_TRUE(evidence["lineage"].empty());
    EXPECT_EQ(code_of([&] { run::validate_finalized_run_evidence(evidence, run_root); }), "missing_document_lineage");
}

TEST_F(RunEvidenceTest, ALateOrAbandonedCaptureIsQuarantinedAndNeverFinalized)
{
    auto c = context();
    fs::path marker = run::SealedRunEvidenceWriter::quarantine_marker_path(c);

    auto w = writer();
    // The callback refuses, so capture returns false and leaves a marker instead of throwing.
    // Nothing is stored, and finalize on the same writer then fails.
    EXPECT_FALSE(w->capture(c, {}, [] { return false; }));
    Json written = core::parse_json(core::read_file(marker));
    EXPECT_EQ(written, (Json { { "run_id", "run-1" }, { "status", "quarantined" }, { "reason_code", "EVIDENCE_CAPTURE_AUTHORIZATION_REVOKED" } }));
    EXPECT_EQ(code_of([&] { w->finalize(c, {}); }), "run_lineage_not_captured");

    // The marker is removed before each further attempt, so finding it again proves that the next
    // writer wrote it.
    fs::remove(marker);
    auto abandoned = writer();
    // Abandoning is final: the capture that follows is authorized and is refused all the same.
    abandoned->abandon(c);
    EXPECT_FALSE(abandoned->capture(c, {}, [] { return true; }));
    EXPECT_TRUE(fs::exists(marker));

    // Refused between store and re-check: the stored capture is dropped again.
    fs::remove(marker);
    auto flipping = writer();
    int asked = 0;
    // The first question is answered with true (1 < 2) and the second with false (2 < 2), so
    // permission is lost between storing and the second look.
    EXPECT_FALSE(flipping->capture(c, {}, [&] { return ++asked < 2; }));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(code_of([&] { flipping->finalize(c, {}); }), "run_lineage_not_captured");

    // The marker's folder is named after the run, which never leaves the quarantine.
    c.run_id = "../../x y";
    // "../../x y" becomes the single component "x-y": the climbing parts are dropped and the space
    // is replaced. Only the path is computed here; no file is written.
    EXPECT_EQ(run::SealedRunEvidenceWriter::quarantine_marker_path(c),
        run_root / "diagnostics" / "quarantined" / "x-y" / "evidence_capture_late.json");
    // A name of dots alone leaves nothing to use, so a fixed word takes its place.
    EXPECT_EQ(run::safe_path_component(".."), "run");
}

// A run through the coordinator whose archive stage files two documents: the report
// service's evidence steps capture before clean-up and seal last.
TEST_F(RunEvidenceTest, ACoordinatedRunLeavesAValidSealedFile)
{
    run::RunLifecycle lifecycle;
    run::RunStateStore store;
    auto handle = lifecycle.begin("run-1", temp / "run-staging");
    store.reset("run-1", "", run::StoreRunState::Running, 5);

    // No clocks are set here. The coordinator stamps the start from the real clock, and the fixed
    // end time of the other tests could lie before it.
    run::EvidenceProviders p;
    p.revision = [](run::RunRequest const&) { return std::string(REVISION); };
    p.hardware = [] { return run::EvidenceHardware { "desktop-standard", FINGERPRINT }; };
    p.lineage_sources = [](run::RunResult const& result) {
        // The cast needs exactly the vector type that the archive stage puts into the detail
        // below, and it relies on the archive stage having run, as the report is empty otherwise.
        return std::any_cast<std::vector<run::LineageSource>>(result.archive_report->detail);
    };
    auto evidence_writer = std::make_shared<run::SealedRunEvidenceWriter>(std::move(p));

    std::vector<std::string> steps;
    run::RunDependencies deps;
    deps.connect = [](run::RunRequest const&) { return run::MailSession(std::string("session")); };
    deps.scan = [](run::MailSession const&, run::RunRequest const&) { return run::to_stage_items(std::vector<int> { 1 }); };
    deps.archive = [this](run::StageItems const&, run::RunRequest const&) {
        // The two fixture sources travel from the archive stage to the evidence writer inside the
        // report's detail; the report service only passes the result on.
        return run::RunArchiveReport { true, 2, sources };
    };
    deps.report_service = std::make_shared<run::ReportService>(run::ReportServiceConfig {
        .report = [&](run::RunFinalizationContext const&, run::RunResult const&) { steps.push_back("report"); },
        .cleanup = [&](run::RunFinalizationContext const&) {
            steps.push_back("cleanup");
            // Deletes the source files themselves. A capture made after this step would find
            // nothing to hash, so the run could not complete with a valid lineage.
            fs::remove_all(staging);
        },
        .evidence_writer = evidence_writer,
        .evidence_required = true,
    });

    // The request carries the run id the handle was reserved for, and the run root under which the
    // evidence is expected.
    auto request = context().request;
    run::RunCoordinator coordinator(lifecycle, store, deps);
    auto result = coordinator.run(request, handle);
    // Stops here on failure, because no evidence file can be expected then, and prints the
    // handle's error to show the cause.
    ASSERT_EQ(result.state, run::RunState::Completed) << handle->error();
    EXPECT_EQ(steps, (std::vector<std::string> { "report", "cleanup" }));
    EXPECT_FALSE(fs::exists(staging)); // the sources were hashed before clean-up

    Json evidence = core::parse_json(core::read_file(run_root / "diagnostics" / "run_evidence.json"));
    EXPECT_EQ(evidence["lineage"].size(), 2u);
    // Passes although the sources are gone: validation compares the archived files with the
    // recorded digests and does not need the staging folder.
    EXPECT_NO_THROW(run::validate_finalized_run_evidence(evidence, run_root));
    // The new content has the same length as the old, so the size still matches and only the
    // digest can reveal the change.
    write_bytes(output / "电子发票" / "b.pdf", "archived c");
    EXPECT_EQ(code_of([&] { run::validate_finalized_run_evidence(evidence, run_root); }), "lineage_output_mismatch");
}

}
