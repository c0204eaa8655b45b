// A controlled run started from a run-context file against a real Dovecot: it leaves
// monitoring events, a valid truth-audit record and a sealed evidence file that the
// validator and tallywick-cli evidence-check accept, until one byte of the output
// changes. One run goes through the product's own extract and archive stages (the
// model service is the loopback stand-in); one files each harvested attachment as it
// is, to pin the lineage of every staged file.

#include "app/app_api.h"
#include "app/build_identity.h"
#include "app/evidence_check_command.h"
#include "app/production_evidence_writer.h"
#include "app/run_context.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "archive/archive_service.h"
#include "core/atomic_file.h"
#include "core/hashing.h"
#include "pipeline/candidate_pipeline.h"
#include "platform/secret_store.h"
#include "run/run_evidence_validator.h"
#include "tests/support/app_api_test_access.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tallywick::app {
namespace {

using Access = InvoiceAppAPITestAccess;
namespace fs = std::filesystem;
using core::Json;
using test_support::DovecotFixture;
using test_support::TempDir;

constexpr char const* REVISION = "0123456789abcdef0123456789abcdef01234567";

// The hour is in UTC and there are no minutes, so callers convert the Date header by hand: 10:00
// +0800 becomes hour 2, and 12:30 +0800 becomes hour 4 with the half hour dropped.
date::sys_seconds utc(int y, unsigned m, unsigned d, int hour)
{
    return date::sys_days { date::year { y } / m / d } + std::chrono::hours(hour);
}

// The number goes into the subject, the attachment name and the PDF, so two mails made here differ
// in all three: 24310000000000000001 gives dzfp_24310000000000000001.pdf. Distinct names matter
// because file_as_is files under the staged name and cannot write over a file that is already
// there.
std::string mail_with_invoice(std::string const& date_header, std::string const& number)
{
    namespace mf = test_support::mail_fixture;
    mf::MailHeaders headers;
    headers.from = "Billing <billing@example.com>";
    headers.subject = "electronic invoice " + number;
    headers.date = date_header;
    auto body = mf::multipart("mixed",
        { mf::text_part("请查收电子发票。"),
            mf::attachment("dzfp_" + number + ".pdf", "application/pdf", mf::einvoice_pdf(number, "某某科技有限公司", "128.00")) });
    return mf::build_message(headers, body);
}

// Reads one JSON value per non-empty line. A file that is missing or cannot be opened gives an
// empty vector and no error, so the size has to be checked before an element is used.
std::vector<Json> read_lines(fs::path const& file)
{
    std::vector<Json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(core::parse_json(line));
    return lines;
}

// Runs the command in-process with the file as its sole argument and returns what it put on the
// output stream. The error stream and the return value are dropped, so tests compare the verdict
// text, including its newline.
std::string evidence_check(fs::path const& file)
{
    std::ostringstream out, err;
    std::vector<std::string> args { file.string() };
    evidence_check_command(args, out, err);
    return out.str();
}

// Files every harvested attachment under 电子发票/ as the archive would, and reports
// it with the archive's own types.
run::RunArchiveReport file_as_is(run::StageItems const& items, run::RunRequest const& request)
{
    pipeline::CandidatePipeline candidates(request.channel_id);
    archive::ArchiveReport report;
    auto records = run::from_stage_items<Json>(items);
    for (size_t i = 0; i < records.size(); ++i) {
        auto candidate = candidates.build(records[i], static_cast<std::int64_t>(i));
        fs::path source(candidate.source_path());
        fs::path target = fs::path(request.save_path) / "电子发票" / source.filename();
        fs::create_directories(target.parent_path());
        // Copies and does not move, so the staged source stays where it is. The bytes stay the
        // same, which lets the test expect the output's digest to be the attachment's digest.
        // copy_file throws when the target exists, so two attachments with one name would end the
        // stage.
        fs::copy_file(source, target);
        pipeline::ExtractionPayload payload;
        payload.pdf_path = source.string();
        payload.metadata = records[i];
        // No document is read here: the number is just the stem of the staged file name, so
        // dzfp_1.pdf would give "dzfp_1".
        payload.info_json = { { "InvoiceNumber", source.stem().string() } };
        report.outcomes.push_back({ pipeline::ExtractionOutcome::resolved(candidate, payload), target.string(), false });
        ++report.archived_count;
    }
    // The archive report travels in the type-erased detail of the run report. lineage_sources_of
    // looks there for an ArchiveReport and gives no sources for a value of an unrelated type.
    return run::RunArchiveReport { true, report.archived_count, report };
}

TEST(ControlledRunEvidence, ARunFromARunContextLeavesEventsAnAuditRecordAndAValidSealedFile)
{
    if (!DovecotFixture::available())
        GTEST_SKIP() << "dovecot is not installed";
    test_support::shared_secret_service_session();
    TempDir root;

    DovecotFixture dovecot;
    dovecot.add_message(mail_with_invoice("Mon, 1 Apr 2024 10:00:00 +0800", "24310000000000000001"), utc(2024, 4, 1, 2));
    dovecot.add_message(mail_with_invoice("Tue, 2 Apr 2024 11:00:00 +0800", "24310000000000000002"), utc(2024, 4, 2, 3));
    dovecot.start();

    fs::path run_root = root / "runs" / "qa-evidence";
    fs::path context_file = root / "ctx" / "run_context.json";
    fs::create_directories(context_file.parent_path());
    // The count is that of two messages with one attachment each, and the locked dates are the
    // same two days that start_processing gets below. A change to the messages or the dates has to
    // be made in both places.
    core::write_json_atomic(context_file,
        Json { { "run_root", run_root.string() }, { "run_id", "qa-evidence" }, { "validation_required", true },
            { "manifest_included_count", 2 }, { "locked_date_from", "2024-04-01" }, { "locked_date_to", "2024-04-02" } });
    // The path is held outside the application object, so it is set before the run starts and has
    // to be cleared again by the test.
    set_explicit_run_context_path(context_file.string());

    auto store = std::make_shared<UserSettingsStore>(root / "settings" / "user_settings.json", std::vector<fs::path> {},
        platform::system_secret_store());
    MailSessionSeams seams;
    // The connection goes to loopback while the settings keep the fixture's host name, and the
    // fixture's own CA file is used to check the server's certificate.
    seams.connection_options.ca_file = dovecot.ca_file().string();
    seams.connection_options.connect_address = "127.0.0.1";
    std::shared_ptr<run::RunEvidenceWriter> chosen_writer;

    InvoiceAppAPI::Options o;
    o.revision_resolver = [] { return std::string(REVISION); };
    o.settings_store = store;
    o.runtime_data_dir = root / "data";
    o.default_save_path = root / "desktop";
    o.packaged = false;
    o.build_identity = default_build_identity();
    // The lambda keeps references to locals of this test, so those must outlive the application
    // object. seams is declared before api and is therefore destroyed after it.
    o.dependencies_builder = [&](StageActionInputs const& inputs) {
        RunBuild build = build_run_dependencies_with_seams(inputs, seams);
        // The harvested records go straight to the filing stand-in.
        build.dependencies.extract = nullptr;
        build.dependencies.archive = file_as_is;
        return build;
    };
    auto api = std::make_unique<InvoiceAppAPI>(std::move(o));
    Json settings { { "imap_host", dovecot.host_name() }, { "imap_port", dovecot.port() }, { "company", "某某科技有限公司" } };
    ASSERT_EQ(api->save_user_settings(settings).value("success", false), true);

    Json reply = api->start_processing("", "", "2024-04-01", "2024-04-02", "tester@qq.com", dovecot.password(), "sk-key");
    ASSERT_EQ(reply.value("message", ""), "任务已启动");
    // The reply says no more than that the run was started; it goes on in a worker. Without the
    // wait the state and files below would be read while still changing.
    Access::worker(*api).wait();
    // Cleared ahead of the next ASSERT, which leaves the test at once when it fails and would hand
    // the path on to the next test in this process.
    set_explicit_run_context_path("");
    ASSERT_EQ(Access::text(*api, "run_state"), "completed")
        << Access::text(*api, "last_error") << "\n" << Access::admission(*api).active_handle()->error();

    // Monitoring events and the run configuration.
    fs::path monitoring = run_root / "monitoring";
    auto states = read_lines(monitoring / "run_state_events.jsonl");
    // back() on an empty vector is undefined, so an ASSERT must stop the test here; the same holds
    // for the size check before stages[0] and stages[1].
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["to_state"], "completed");
    auto stages = read_lines(monitoring / "stage_events.jsonl");
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0]["event"], "enter");
    EXPECT_EQ(stages[1]["result"], "started");
    Json config = core::parse_json(core::read_file(monitoring / "run_config.json"));
    EXPECT_EQ(config["candidate_revision"], REVISION);

    // The truth audit's record, named by its index.
    std::string run_id = Access::admission(*api).active_handle()->run_id();
    // The folder carries the id as safe_run_identifier rewrites it, which can differ from the raw
    // id: "../x y" becomes "x-y". The index inside still holds the raw id.
    fs::path artifacts = monitoring / "quarantined" / safe_run_identifier(run_id);
    Json index = core::parse_json(core::read_file(artifacts / "truth_audit_index.json"));
    EXPECT_EQ(index["run_id"], run_id);
    EXPECT_EQ(index["status"], "success");
    EXPECT_EQ(index["reason_code"], "TRUTH_AUDIT_OK");
    Json audit = core::parse_json(core::read_file(index["artifact_path"].get<std::string>()));
    // The index and the record answer different questions: the index says success with
    // TRUTH_AUDIT_OK although the record it points to has the status skipped. Both are expected
    // for this run.
    EXPECT_EQ(audit["status"], "skipped");
    EXPECT_EQ(audit["email_domain"], "qq.com");

    // The sealed evidence: both invoices with the digests of their mail attachments.
    fs::path evidence_file = run_root / "diagnostics" / "run_evidence.json";
    Json evidence = core::parse_json(core::read_file(evidence_file));
    ASSERT_EQ(evidence["lineage"].size(), 2u);
    EXPECT_EQ(evidence["run_id"], run_id);
    EXPECT_EQ(evidence["scope"]["account_channel"], "qq");
    EXPECT_EQ(evidence["scope"]["target_identifier"], "某某科技有限公司");
    for (auto const& row : evidence["lineage"]) {
        fs::path output_file = run_root / "output" / row["output_relative_path"].get<std::string>();
        // file_as_is copied the attachment byte for byte, so the digest of the filed output is
        // also the digest of the mail part, and the chain holds exactly that one value.
        EXPECT_EQ(row["source_chain_sha256s"], Json::array({ core::sha256_file_hex(output_file) }));
        EXPECT_FALSE(row["source_email_uid"].get<std::string>().empty());
    }
    EXPECT_FALSE(fs::exists(run_root / "staging" / safe_run_identifier(run_id))); // cleaned after capture
    auto files = run::validate_finalized_run_evidence(evidence, run_root);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(evidence_check(evidence_file), "valid\n");

    // One byte of one filed invoice.
    fs::path first = run_root / "output" / evidence["lineage"][0]["output_relative_path"].get<std::string>();
    std::string bytes = core::read_file(first);
    // XOR with 1 flips the lowest bit, so the byte is sure to change while the file keeps its
    // length: 0x30 becomes 0x31. A check of the size alone would not notice it.
    bytes[bytes.size() / 2] ^= 1;
    core::write_file_atomic(first, bytes);
    EXPECT_EQ(evidence_check(evidence_file), "invalid: lineage_output_mismatch (output files)\n");
}

// The product's stages: the e-invoices read locally, a ride invoice paired with its
// itinerary (renamed side by side after filing), a zip member; every filed document
// traces back to the digest of the mail part it came from.
TEST(ControlledRunEvidence, TheProductsOwnStagesLeaveAValidSealedFile)
{
    if (!DovecotFixture::available())
        GTEST_SKIP() << "dovecot is not installed";
    test_support::shared_secret_service_session();
    namespace pdf = test_support::invoice_pdf;
    namespace mf = test_support::mail_fixture;
    constexpr char const* api_key = "sk-evidence-5e1f";
    TempDir root;

    pdf::EinvoiceOptions meal;
    std::string meal_pdf = pdf::all_electronic_einvoice(meal);
    pdf::EinvoiceOptions hotel;
    hotel.number = "25312000000200000001";
    hotel.date = "2025年09月06日";
    hotel.seller = "杭州西溪宾馆有限公司";
    hotel.item = "*住宿服务*住宿费";
    hotel.net = "424.53";
    hotel.tax = "25.47";
    hotel.total = "450.00";
    std::string hotel_pdf = pdf::all_electronic_einvoice(hotel);
    std::string ride_pdf = pdf::didi_invoice(meal.purchaser, "35.50");
    std::string itinerary_pdf = pdf::didi_itinerary("35.50", "2025-09-04");

    auto message = [](std::string subject, std::string date, std::vector<mf::MailPart> parts) {
        mf::MailHeaders headers;
        headers.from = "Billing <fapiao@example.com>";
        headers.subject = std::move(subject);
        headers.date = std::move(date);
        return mf::build_message(headers, mf::multipart("mixed", std::move(parts)));
    };
    DovecotFixture dovecot;
    dovecot.add_message(message("电子发票", "Fri, 05 Sep 2025 12:30:00 +0800",
                            { mf::text_part("请查收附件。"), mf::attachment("dzfp_meal.pdf", "application/pdf", meal_pdf) }),
        utc(2025, 9, 5, 4));
    // The hotel PDF travels inside an archive. The lineage check below looks for the digest of the
    // inner PDF, not that of hotel.zip.
    dovecot.add_message(message("住宿发票", "Sun, 07 Sep 2025 09:00:00 +0800",
                            { mf::text_part("见压缩包。"),
                                mf::attachment("hotel.zip", "application/zip", mf::zip_archive({ { "发票1.pdf", hotel_pdf } })) }),
        utc(2025, 9, 7, 1));
    dovecot.add_message(message("滴滴出行电子发票及行程报销单", "Tue, 09 Sep 2025 20:00:00 +0800",
                            { mf::text_part("感谢您使用滴滴出行。"),
                                mf::attachment("滴滴电子发票.pdf", "application/pdf", ride_pdf),
                                mf::attachment("滴滴出行行程报销单.pdf", "application/pdf", itinerary_pdf) }),
        utc(2025, 9, 9, 12));
    dovecot.start();
    // Started before the settings are made because they need its address, and declared before api
    // so that it outlives the run.
    test_support::ModelServiceStandIn model(api_key);

    fs::path run_root = root / "runs" / "qa-stages";
    fs::path context_file = root / "ctx" / "run_context.json";
    fs::create_directories(context_file.parent_path());
    // Four counts documents, not messages: three messages bring the meal invoice, the hotel
    // invoice in the zip, the ride invoice and the itinerary. No run_id and no locked dates are
    // set here.
    core::write_json_atomic(context_file,
        Json { { "run_root", run_root.string() }, { "validation_required", true }, { "manifest_included_count", 4 } });
    set_explicit_run_context_path(context_file.string());

    auto store = std::make_shared<UserSettingsStore>(root / "settings" / "user_settings.json", std::vector<fs::path> {},
        platform::system_secret_store());
    MailSessionSeams mail_seams;
    mail_seams.connection_options.ca_file = dovecot.ca_file().string();
    mail_seams.connection_options.connect_address = "127.0.0.1";
    ProcessingSeams processing_seams;
    processing_seams.model_ca_file = model.ca_file();
    // Replaces the pause between retries with nothing, so a retried model call does not slow the
    // test.
    processing_seams.model_retry_sleep = [](double) { };

    InvoiceAppAPI::Options o;
    o.revision_resolver = [] { return std::string(REVISION); };
    o.settings_store = store;
    o.runtime_data_dir = root / "data";
    o.default_save_path = root / "desktop";
    o.packaged = false;
    o.build_identity = default_build_identity();
    o.dependencies_builder = [&](StageActionInputs const& inputs) {
        // Unlike in the first test, no stage is replaced, so extraction and archiving are the
        // product's own. The seams change how the mail server and the model service are reached
        // and how long retries wait.
        return build_run_dependencies_with_seams(inputs, mail_seams, processing_seams);
    };
    auto api = std::make_unique<InvoiceAppAPI>(std::move(o));
    Json settings { { "imap_host", dovecot.host_name() }, { "imap_port", dovecot.port() },
        { "glm_api_base", model.api_base() }, { "company", "岚澈" } };
    ASSERT_EQ(api->save_user_settings(settings).value("success", false), true);
    Json reply = api->start_processing("", "", "2025-09-01", "2025-09-30", dovecot.user(), dovecot.password(), api_key);
    ASSERT_EQ(reply.value("message", ""), "任务已启动");
    Access::worker(*api).wait();
    set_explicit_run_context_path("");
    ASSERT_EQ(Access::text(*api, "run_state"), "completed")
        << Access::text(*api, "last_error") << "\n" << Access::state(*api)["logs"].dump(1);

    // The monitoring events of the filing and of the pairing.
    size_t archived_events = 0;
    // The comparison binds tighter than +=, so a matching line adds 1 and another adds 0. A line
    // without kind counts as no match.
    for (auto const& line : read_lines(run_root / "monitoring" / "artifact_events.jsonl"))
        archived_events += line.value("kind", "") == "archived";
    EXPECT_EQ(archived_events, 4u);
    std::map<std::string, size_t> stage_events;
    for (auto const& line : read_lines(run_root / "monitoring" / "stage_events.jsonl"))
        ++stage_events[line.value("stage", "") + "/" + line.value("event", "")];
    // operator[] creates a missing key with 0, so an absent event fails the comparison and does
    // not throw. Pairing reports once and filing once for each of the four documents; traces and
    // progress have just a lower bound.
    EXPECT_EQ(stage_events["archive_pairing/result"], 1u);
    EXPECT_EQ(stage_events["archive_service/artifact"], 4u);
    EXPECT_GE(stage_events["extraction_pipeline/trace"], 4u);
    EXPECT_GE(stage_events["extraction_pipeline/progress"], 1u);

    fs::path evidence_file = run_root / "diagnostics" / "run_evidence.json";
    Json evidence = core::parse_json(core::read_file(evidence_file));
    std::set<std::string> filed;
    // The digests of all rows go into one set. Finding a mail part's digest there shows that some
    // row traces back to it, not which one.
    std::set<std::string> chains;
    for (auto const& row : evidence["lineage"]) {
        filed.insert(row["output_relative_path"].get<std::string>());
        for (auto const& digest : row["source_chain_sha256s"])
            chains.insert(digest.get<std::string>());
    }
    EXPECT_EQ(filed.size(), 4u) << evidence["lineage"].dump(1);
    // The evidence carries the names from after the pairing: both share the prefix 0905-滴滴-01 and
    // differ in 发票 and 行程单.
    EXPECT_TRUE(filed.contains("打车/0905-滴滴-01-发票_35.50元.pdf")) << evidence["lineage"].dump(1);
    EXPECT_TRUE(filed.contains("打车/0905-滴滴-01-行程单_35.50元.pdf"));
    // Each filed document's chain holds the digest of the mail part it came from.
    for (std::string const* part : { &meal_pdf, &hotel_pdf, &ride_pdf, &itinerary_pdf })
        EXPECT_TRUE(chains.contains(core::sha256_hex(*part)));
    EXPECT_NO_THROW(run::validate_finalized_run_evidence(evidence, run_root));
    EXPECT_EQ(evidence_check(evidence_file), "valid\n");

    fs::path ride = run_root / "output" / "打车" / "0905-滴滴-01-发票_35.50元.pdf";
    std::string bytes = core::read_file(ride);
    bytes[bytes.size() / 3] ^= 1;
    core::write_file_atomic(ride, bytes);
    EXPECT_EQ(evidence_check(evidence_file), "invalid: lineage_output_mismatch (output files)\n");
}

// What the archive stage hands over reaches the evidence as lineage sources.
TEST(ControlledRunEvidence, TheArchiveReportInTheRunResultGivesTheLineageSources)
{
    TempDir root;
    fs::create_directories(root / "staging");
    core::write_file_atomic(root / "staging" / "a.pdf", "%PDF a");
    // email_id becomes the message uid of the source, and the source kind, which the record does
    // not name, comes out as attachment.
    Json record { { "filepath", (root / "staging" / "a.pdf").string() }, { "email_id", "7" }, { "subject", "s" } };
    pipeline::CandidatePipeline candidates("qq");
    auto candidate = candidates.build(record, 0);
    archive::ArchiveReport report;
    report.outcomes.push_back({ pipeline::ExtractionOutcome::resolved(candidate, Json { { "pdf_path", "x" } }), "/out/a.pdf", false });
    // Both outcomes use the same candidate; this one is unresolved and marked as a duplicate, so
    // each flag is seen in both values.
    report.outcomes.push_back({ pipeline::ExtractionOutcome::unresolved(candidate, "BROKEN"), "", true });

    // The detail may hold the report itself or a shared pointer to a const report. std::any hands
    // a value out only as its exact type, so each form needs its own case; a pointer to a
    // non-const report would be a third type.
    for (auto detail : { std::any(report), std::any(std::make_shared<archive::ArchiveReport const>(report)) }) {
        run::RunResult result;
        result.archive_report = run::RunArchiveReport { true, 1, detail };
        auto sources = lineage_sources_of(result);
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_TRUE(sources[0].resolved);
        EXPECT_FALSE(sources[0].duplicate);
        EXPECT_EQ(sources[0].source_message_uid, "7");
        EXPECT_EQ(sources[0].source_kind, "attachment");
        EXPECT_EQ(sources[0].document_id, candidate.identity().document_id);
        EXPECT_EQ(sources[0].archive_path, "/out/a.pdf");
        EXPECT_EQ(sources[0].candidate_source_path, (root / "staging" / "a.pdf").string());
        EXPECT_EQ(sources[0].payload["pdf_path"], "x");
        EXPECT_EQ(sources[0].candidate_legacy["email_id"], "7");
        EXPECT_FALSE(sources[1].resolved);
        EXPECT_TRUE(sources[1].duplicate);
    }
    // A result with no archive report and one whose detail is of another type both give an empty
    // list and no exception.
    run::RunResult none;
    EXPECT_TRUE(lineage_sources_of(none).empty());
    none.archive_report = run::RunArchiveReport { true, 0, std::string("other") };
    EXPECT_TRUE(lineage_sources_of(none).empty());
}

}
}
