/*
 * Runs whole processing sessions against temporary folders and checks what ends up in the save
 * folder, the history, the trace and the progress reports. Each test stages PDFs, scripts the
 * model and link recovery through a RunFixture, and passes the outcomes of extract() on to
 * archive(). Files are settled from extraction, while links are set aside until archive(), where a
 * failed recovery can fail the run. The fixture's history and save folder outlast a single
 * session, so a second session over the same records shows what was remembered.
 */
#include "session/processing_session.h"

#include "core/atomic_file.h"
#include "tests/archive/recording_reporter.h"
#include "tests/session/session_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace tallywick::session;
using namespace tallywick::session::testing;
using tallywick::archive::testing::RecordingReporter;
using tallywick::core::Json;
using tallywick::pipeline::InMemoryCommittedHistory;
using tallywick::pipeline::OutputRunStatus;
using tallywick::test_support::TempDir;

namespace {

// The links share the text SIGNED-TOKEN, so one search of the trace or of the saved files covers
// all four. Each has its own number to tell which one leaked when a search hits.
constexpr char PROVIDER_LINK[] = "https://fp.example.cn/d?sig=SIGNED-TOKEN-1";
constexpr char FAILING_PROVIDER_LINK[] = "https://bw.example.cn/x?sig=SIGNED-TOKEN-2";
constexpr char PLAIN_LINK[] = "https://shop.example.com/order?token=SIGNED-TOKEN-3";
constexpr char KEPT_LINK[] = "https://news.example.com/a?u=SIGNED-TOKEN-4";

// The labels must match the ones PdfTextReader looks up, or the field comes back empty. The date
// is fixed at 3 May 2025, inside the May range that RunFixture sets, and it becomes the 20250503
// at the start of the expected file names.
std::vector<std::string> invoice_lines(std::string type, std::string number, std::string purchaser,
    std::string seller, std::string amount)
{
    return { "电子发票（普通发票）", "类型：" + type, "发票号码：" + number, "开票日期：2025年05月03日",
        "购买方名称：" + purchaser, "销售方名称：" + seller, "价税合计（小写）：¥" + amount };
}

// Every file below the folder with its bytes: what a second run must leave alone.
std::map<std::string, std::string> tree(fs::path const& root)
{
    // Keys are paths relative to the root, so two snapshots can be compared as plain maps. Folders
    // are left out, so an empty folder makes no difference to the comparison.
    std::map<std::string, std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            out[fs::relative(entry.path(), root).string()] = tallywick::core::read_file(entry.path());
    }
    return out;
}

// Owns everything a session points to. The inputs hold the address of the reader, and the
// callbacks capture this fixture, so it has to outlive the sessions it makes and must not be moved
// while one exists.
struct RunFixture {
    TempDir save;
    TempDir staging;
    TempDir state;
    // Shared by the sessions of one fixture, which is how a second run knows what the first one
    // filed.
    std::shared_ptr<InMemoryCommittedHistory> history = std::make_shared<InMemoryCommittedHistory>();
    PdfTextReader reader;
    ScriptedModel model;
    ScriptedRecovery recovery;
    std::atomic<bool> stop { false };
    int closes { 0 };
    std::vector<std::pair<std::int64_t, std::int64_t>> progress; // (completed, total)

    // Builds a session over the fixture's shared state and can be called again for a following
    // run. The default retry delay of 0.01 seconds keeps tests with a failing provider link quick;
    // a test about the pause itself passes a long one.
    std::unique_ptr<ProcessingSession> session(std::vector<Json> records, std::shared_ptr<RecordingReporter> reporter,
        double retry_delay = 0.01)
    {
        ProcessingSessionInputs inputs;
        inputs.source_records = std::move(records);
        inputs.save_path = save.path();
        inputs.company = "示例科技";
        inputs.run = { "run-1", save.path().string(), "2025-05-01", "2025-05-31" };
        inputs.history = history;
        inputs.reporter = std::move(reporter);
        inputs.reader = &reader;
        inputs.worker_factory = model.factory();
        inputs.profile_concurrency = [] { return std::vector<int> { 2 }; };
        inputs.recovery_client_factory = recovery.factory();
        inputs.trace_path = state / "debug" / "document_trace.jsonl";
        // The flag is read on each call rather than copied here, so a test can set it while the
        // session is already working.
        inputs.reporting.stop_requested = [this] { return stop.load(); };
        inputs.reporting.progress = [this](std::int64_t completed, std::int64_t total, int) {
            progress.emplace_back(completed, total);
        };
        inputs.on_close = [this] { ++closes; };
        inputs.provider_retry_delay_seconds = retry_delay;
        return std::make_unique<ProcessingSession>(std::move(inputs));
    }
};

}

TEST(ProcessingSession, FilesRealDocumentsKeepsTheRestAndIsIdempotentOnTheNextRun)
{
    RunFixture run;
    auto meal = write_pdf(run.staging / "a" / "meal.pdf",
        invoice_lines("餐饮", "25310000000000000001", "示例科技有限公司", "小馆餐厅", "88.00"));
    // The same bytes under a second path: this is the one duplicate among the eight records.
    auto meal_copy = run.staging / "b" / "meal.pdf";
    fs::create_directories(meal_copy.parent_path());
    fs::copy_file(meal, meal_copy);
    // Prints no invoice number, so the local read gives up and the scripted model answers for it
    // by file name.
    auto ride = write_pdf(run.staging / "a" / "ride.pdf", { "滴滴出行 行程" });
    // The local read resolves this one, but its purchaser is not the configured company, so it
    // goes to manual review instead of a category folder.
    auto buyer = write_pdf(run.staging / "a" / "hotel_unknown.pdf",
        invoice_lines("住宿发票", "25310000000000000003", "未知购买方", "如家酒店", "300.00"));
    auto leaflet = write_pdf(run.staging / "a" / "leaflet.pdf", { "优惠活动" });
    // Staged but not listed in the records. It can reach the run only when recovery delivers it
    // for PROVIDER_LINK.
    auto recovered = write_pdf(run.staging / "links" / "recovered.pdf",
        invoice_lines("住宿发票", "25310000000000000005", "示例科技有限公司", "全季酒店", "420.00"));
    run.model.answers["ride.pdf"] = Json { { "is_invoice", true }, { "Type", "打车" }, { "Date", "2025-05-03" },
        { "Amount", "12.50" }, { "Seller", "滴滴出行" }, { "Purchaser", "示例科技有限公司" },
        { "InvoiceNumber", "25310000000000000002" } };
    // The model says this is no invoice, so it must end up under model_rejected even though the
    // answer also names a type.
    run.model.answers["leaflet.pdf"] = Json { { "is_invoice", false }, { "Type", "餐饮" },
        { "rejection_reason", "宣传单" } };
    run.recovery.delivers[PROVIDER_LINK] = recovered;
    run.recovery.fails[PLAIN_LINK] = "URL_PAGE_TIMEOUT";

    Json kept_link = link_record(KEPT_LINK, "");
    // Asks for the link to be kept without a fetch, which the recovery call count below confirms.
    kept_link["candidate_action"] = "retain_only";
    // Five files and three links, eight records in all. The second run reuses this same list.
    std::vector<Json> records = { file_record(meal), file_record(meal_copy.string()), file_record(ride),
        file_record(buyer), file_record(leaflet), link_record(PROVIDER_LINK, "nuonuo"), link_record(PLAIN_LINK, ""),
        kept_link };

    auto reporter = std::make_shared<RecordingReporter>();
    auto session = run.session(records, reporter);
    auto outcomes = session->extract();
    EXPECT_EQ(outcomes.size(), 5u) << "links are set aside for archiving";
    auto report = session->archive(outcomes);
    // Closing twice is allowed, and on_close must still run just once.
    session->close();
    session->close();
    EXPECT_EQ(run.closes, 1);

    fs::path save = run.save.path();
    EXPECT_TRUE(report.can_complete());
    // Eight records end as three filed (meal, ride, recovered link), one duplicate, one for
    // review, one rejected by the model and two retained links.
    EXPECT_EQ(report.terminal_count(), 8);
    EXPECT_EQ(report.archived_count, 3);
    EXPECT_TRUE(fs::exists(save / "餐饮" / "20250503_餐饮_88.00_小馆餐厅.pdf"));
    EXPECT_TRUE(fs::exists(save / "打车" / "20250503_打车_12.50_滴滴出行.pdf"));
    EXPECT_TRUE(fs::exists(save / "住宿发票" / "20250503_住宿发票_420.00_全季酒店.pdf")) << "a recovered link is filed";
    EXPECT_TRUE(fs::exists(save / "待人工复核" / "P0_Review_hotel_unknown.pdf"));
    EXPECT_TRUE(fs::exists(save / "待人工复核" / "P0_Review_hotel_unknown.pdf.json"));
    EXPECT_TRUE(fs::exists(save / "_audit_retention" / "model_rejected" / "leaflet.pdf.json"));
    EXPECT_TRUE(fs::exists(save / "_audit_retention" / "pipeline_retained" / "url_retention_index.jsonl"));
    // Counts by prefix because the rest of the evidence file name is not fixed here. The index
    // file in the same folder has another prefix and is not counted.
    int link_evidence = 0;
    for (auto const& entry : fs::directory_iterator(save / "_audit_retention" / "pipeline_retained"))
        link_evidence += entry.path().filename().string().starts_with("LinkRetention_") ? 1 : 0;
    EXPECT_EQ(link_evidence, 2) << "the failed plain link kept as evidence with its sidecar";
    // One call for the provider link, which delivers at once, and one for the plain link, which
    // times out.
    EXPECT_EQ(run.recovery.calls, 2) << "a plain link is never retried; the kept link is never fetched";
    ASSERT_FALSE(run.progress.empty());
    // The total is 8 from the first report, although extraction covers only the five files. The
    // total therefore does not jump when link work begins.
    EXPECT_EQ(run.progress.front(), std::make_pair(std::int64_t(0), std::int64_t(8)));
    EXPECT_EQ(run.progress.back(), std::make_pair(std::int64_t(8), std::int64_t(8))) << "links continue the count";

    auto state = run.history->load_run_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, OutputRunStatus::Completed);
    EXPECT_EQ(run.history->load_business_records().size(), 3u);
    EXPECT_FALSE(run.history->load_committed_history().empty());

    // The trace: one line per document, links without their URLs in the clear.
    std::string trace = tallywick::core::read_file(run.state / "debug" / "document_trace.jsonl");
    // A set, because the expected number of trace lines is the number of distinct document ids,
    // not the number of candidates.
    std::set<std::string> ids;
    for (auto const& candidate : session->candidates())
        ids.insert(candidate.identity().document_id);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), static_cast<long>(ids.size())) << "one line per document";
    EXPECT_EQ(trace.find("SIGNED-TOKEN"), std::string::npos);
    EXPECT_NE(trace.find("20250503_餐饮_88.00_小馆餐厅.pdf"), std::string::npos);

    // Nothing under the save folder names the mailbox or a signed link.
    auto first_tree = tree(save);
    for (auto const& [name, bytes] : first_tree) {
        EXPECT_EQ(bytes.find("alice.zhang@qq.com"), std::string::npos) << name;
        EXPECT_EQ(bytes.find("SIGNED-TOKEN"), std::string::npos) << name;
    }

    // The next run over the same mail takes in nothing again and changes nothing,
    // except that the link which timed out is tried once more (and kept again).
    int model_reads = run.model.reads;
    int recovery_calls = run.recovery.calls;
    auto second = run.session(records, std::make_shared<RecordingReporter>());
    auto again = second->archive(second->extract());
    second->close();
    EXPECT_TRUE(again.can_complete());
    EXPECT_EQ(again.archived_count, 0);
    // Seven duplicates and one retained link make up the same eight records. Files that were
    // rejected or sent to review count as duplicates too, so they are not read again.
    EXPECT_EQ(again.duplicate_count, 7);
    EXPECT_EQ(again.retained_count, 1);
    EXPECT_EQ(run.recovery.calls, recovery_calls + 1);
    EXPECT_EQ(run.model.reads, model_reads);
    // Takes the map by value, so entries are erased from a copy and first_tree stays whole. The
    // link evidence folder is left out because the timed-out link is kept again there.
    auto outside_link_evidence = [](std::map<std::string, std::string> files) {
        std::erase_if(files, [](auto const& file) { return file.first.starts_with("_audit_retention/pipeline_retained"); });
        return files;
    };
    EXPECT_EQ(outside_link_evidence(tree(save)), outside_link_evidence(first_tree));
}

TEST(ProcessingSession, ProviderLinkThatStaysFailedAfterItsRetryFailsTheRunAndIsKept)
{
    RunFixture run;
    auto meal = write_pdf(run.staging / "meal.pdf",
        invoice_lines("餐饮", "25310000000000000001", "示例科技有限公司", "小馆餐厅", "88.00"));
    // The provider family given to link_record below is what earns this link a retry; the plain
    // link in the test above fails with the same reason and gets none.
    run.recovery.fails[FAILING_PROVIDER_LINK] = "URL_PAGE_TIMEOUT";
    auto session = run.session({ file_record(meal), link_record(FAILING_PROVIDER_LINK, "baiwang") },
        std::make_shared<RecordingReporter>());
    auto outcomes = session->extract();
    // The exception is caught by hand because its code, text and user message are checked as well
    // as its type.
    try {
        session->archive(outcomes);
        FAIL() << "an unresolved provider link must not complete the run";
    } catch (ProcessingLoopFailure const& failure) {
        EXPECT_EQ(failure.reason_code(), "PROCESSING_FAILED");
        EXPECT_EQ(failure.text(), "PROCESSING_PIPELINE_INCOMPLETE");
        EXPECT_EQ(failure.user_message(), "处理过程中发生异常，请重试；如持续失败请查看诊断报告。");
    }
    // The first attempt plus one retry.
    EXPECT_EQ(run.recovery.calls, 2) << "retried exactly once";
    auto state = run.history->load_run_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, OutputRunStatus::Failed);
    EXPECT_EQ(state->failure_reason, "processing_pipeline_incomplete");
    // Nothing is committed; only the filed invoice is remembered, so the next run
    // neither files it twice nor skips the link.
    auto remembered = run.history->load_committed_history();
    EXPECT_EQ(remembered.size(), 2u) << "the filed invoice's document id and content key";
    // Both keys of the invoice must be present and both keys of the link absent. If the link were
    // remembered, the next run would treat it as done.
    for (auto const& candidate : session->candidates()) {
        bool filed = !candidate.is_link();
        EXPECT_EQ(remembered.contains(candidate.identity().document_id), filed);
        EXPECT_EQ(remembered.contains(candidate.compatibility_history_key()), filed);
    }
    // The invoice keeps its business record even though the run as a whole is marked as failed.
    EXPECT_EQ(run.history->load_business_records().size(), 1u);
    fs::path kept = run.save / "_audit_retention" / "pipeline_unresolved";
    ASSERT_TRUE(fs::exists(kept)) << "the failed link is never lost";
    EXPECT_TRUE(fs::exists(run.save / "餐饮" / "20250503_餐饮_88.00_小馆餐厅.pdf"));
    session->close();
}

TEST(ProcessingSession, StopDuringTheRetryPauseEndsItAtOnce)
{
    RunFixture run;
    run.recovery.fails[FAILING_PROVIDER_LINK] = "URL_RECOVERY_DEADLINE_EXCEEDED";
    // The callback runs inside the recovery call, before the failure is returned, so the stop flag
    // is already set when the session starts its pause.
    run.recovery.on_call = [&] { run.stop = true; };
    // A pause of 600 seconds against a limit of 60 below: sleeping through it would fail the test
    // clearly, while a slow machine still has plenty of room.
    auto session = run.session({ link_record(FAILING_PROVIDER_LINK, "baiwang") }, std::make_shared<RecordingReporter>(),
        600.0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(session->archive(session->extract()), ProcessingLoopFailure);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(run.recovery.calls, 1) << "no retry after a stop";
}

TEST(ProcessingSession, RunWithOnlyAttachmentsCommitsWithoutLinkWork)
{
    RunFixture run;
    // Carries an invoice number, so it is read locally without the model. The purchaser is a
    // different company, which would send a hotel invoice to review, as the first test shows.
    auto ride = write_pdf(run.staging / "taxi.pdf",
        invoice_lines("打车", "25310000000000000009", "别家公司", "滴滴出行", "30.00"));
    auto session = run.session({ file_record(ride) }, std::make_shared<RecordingReporter>());
    auto report = session->archive(session->extract());
    EXPECT_EQ(report.archived_count, 1) << "ride invoices are not checked against the company";
    EXPECT_EQ(run.recovery.calls, 0);
    EXPECT_EQ(run.history->load_run_state()->status, OutputRunStatus::Completed);
    EXPECT_EQ(report.outcomes[0].archive_path, (run.save / "打车" / "20250503_打车_30.00_滴滴出行.pdf").string());
}

TEST(ProcessingSession, ProviderLinkForAnInvoiceAlreadyFiledIsClosedWithoutFetching)
{
    RunFixture run;
    auto meal = write_pdf(run.staging / "meal.pdf",
        invoice_lines("餐饮", "25310000000000000001", "示例科技有限公司", "小馆餐厅", "88.00"));
    // The link has another mail id than the file, so the invoice number set on the next line is
    // what ties the two together.
    Json link = link_record(FAILING_PROVIDER_LINK, "baiwang", "303");
    // The number the provider link is expected to yield is the one printed on meal.pdf, so
    // fetching it could bring nothing new.
    link["provider_expected_fields"] = Json { { "invoice_number", "25310000000000000001" } };
    auto reporter = std::make_shared<RecordingReporter>();
    auto session = run.session({ file_record(meal), link }, reporter);
    auto report = session->archive(session->extract());
    EXPECT_TRUE(report.can_complete());
    EXPECT_EQ(run.recovery.calls, 0) << "no recovery worker for a redundant link";
    // Outcomes are expected in record order: the file at index 0 and the link at index 1.
    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[1].outcome.status(), tallywick::pipeline::OutcomeStatus::Retained);
    EXPECT_EQ(report.outcomes[1].outcome.reason_code(), "PROVIDER_URL_REDUNDANT_WITH_ARCHIVED_INVOICE");
    // The trace must give the same reason as the report, looked up by the link's own document id.
    auto trace = session->trace().get_record(report.outcomes[1].outcome.document_id());
    ASSERT_TRUE(trace);
    EXPECT_EQ((*trace)["extraction_result"]["reason_code"], "PROVIDER_URL_REDUNDANT_WITH_ARCHIVED_INVOICE");
}
