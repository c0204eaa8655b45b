// Runs that follow one another on one save folder, with the history on disk: each
// run is a fresh session and a fresh store, as after a restart of the program.

#include "session/processing_session.h"

#include "core/atomic_file.h"
#include "net/url_trace_sanitizer.h"
#include "pipeline/output_state_store.h"
#include "tests/archive/recording_reporter.h"
#include "tests/session/session_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace tallywick::session;
using namespace tallywick::session::testing;
using tallywick::archive::ArtifactEvent;
using tallywick::archive::testing::RecordingReporter;
using tallywick::core::Json;
using tallywick::pipeline::OutputRunStatus;
using tallywick::test_support::TempDir;

namespace {

// Used twice, in the link record and as the key under which the scripted recovery finds its file.
// The two have to match for the link to deliver anything.
constexpr char LINK_E[] = "https://fp.example.cn/d?sig=LINK-E";

// A reporter that lets a test act right after a document was filed.
struct FilingReporter final : tallywick::archive::ArchiveStageReporter {
    RecordingReporter inner;
    // May stay empty, in which case filing goes on undisturbed.
    std::function<void()> after_filing;
    int filed { 0 };

    void add_processed_invoice(Json entry) override { inner.add_processed_invoice(std::move(entry)); }
    void add_error_invoice(Json entry) override { inner.add_error_invoice(std::move(entry)); }
    void add_discovered_category(std::string category) override { inner.add_discovered_category(std::move(category)); }
    void add_to_stat(std::string_view key, std::int64_t delta) override { inner.add_to_stat(key, delta); }
    void append_log(std::string type, std::string message, std::string color) override
    {
        inner.append_log(std::move(type), std::move(message), std::move(color));
    }
    void mark_quota_exhausted(std::string message) override { inner.mark_quota_exhausted(std::move(message)); }
    void count_manual_check() override { inner.count_manual_check(); }
    void count_retention() override { inner.count_retention(); }
    void artifact_event(ArtifactEvent const& event) override
    {
        // The event is recorded and counted before the callback runs, so a callback that reads
        // filed already sees the current document. The test that kills the process at filed == 2
        // depends on this.
        inner.artifact_event(event);
        if (event.kind == "archived") {
            ++filed;
            if (after_filing)
                after_filing();
        }
    }
    void stage_event(std::string_view stage, std::string_view event, Json const& extra) override
    {
        inner.stage_event(stage, event, extra);
    }
};

// Type and date are the same for all, so the filed name varies only in amount and seller: "11.00"
// and 一号餐厅 give 20250503_餐饮_11.00_一号餐厅.pdf.
std::vector<std::string> invoice(std::string number, std::string seller, std::string amount)
{
    return { "电子发票（普通发票）", "类型：餐饮", "发票号码：" + number, "开票日期：2025年05月03日",
        "购买方名称：示例科技有限公司", "销售方名称：" + seller, "价税合计（小写）：¥" + amount };
}

// The mail of two overlapping months, as staged files and one provider link.
struct Mailbox {
    // Has to be the first member: members are initialised in order of declaration, and the ones
    // below write their files into this folder.
    TempDir staging;
    std::string a = write_pdf(staging / "m1" / "a.pdf", invoice("25310000000000000001", "一号餐厅", "11.00"));
    std::string b = write_pdf(staging / "m2" / "b.pdf", invoice("25310000000000000002", "二号餐厅", "22.00"));
    std::string c = write_pdf(staging / "m3" / "c.pdf", invoice("25310000000000000003", "三号餐厅", "33.00"));
    std::string d = write_pdf(staging / "m4" / "d.pdf", invoice("25310000000000000004", "四号餐厅", "44.00"));
    // Not handed to a session as a file. It is what the recovery client delivers when the link is
    // fetched.
    std::string e = write_pdf(staging / "links" / "e.pdf", invoice("25310000000000000005", "五号餐厅", "55.00"));
    std::string f = write_pdf(staging / "m6" / "f.pdf", invoice("25310000000000000006", "六号餐厅", "66.00"));
    // Invoice B sent again in another mail, printed anew: other bytes, same invoice.
    std::string b_again = write_pdf(staging / "m7" / "b_again.pdf",
        { "电子发票（普通发票）", "类型：餐饮", "发票号码：25310000000000000002", "开票日期：2025年05月03日",
            "购买方名称：示例科技有限公司", "销售方名称：二号餐厅", "价税合计（小写）：¥22.00", "（重新发送）" });

    Json file(std::string const& path, std::string id) const { return file_record(path, std::move(id)); }
    Json link() const { return link_record(LINK_E, "nuonuo", "205"); }
};

// One save folder with its state on disk, used by several sessions in a row. Sessions hold
// pointers to its reader and read its stop flag, so each must be gone before the Folder is.
struct Folder {
    TempDir save;
    TempDir settings;
    // Lies outside the save folder, so the history's own files never appear among the filed
    // documents.
    fs::path state = settings / "state" / "output_scoped" / "0123456789abcdef";
    PdfTextReader reader;
    ScriptedModel model;
    ScriptedRecovery recovery;
    // Atomic, so that the session may ask for it from another thread than the one that sets it.
    std::atomic<bool> stop { false };
    int run_number { 0 };

    std::unique_ptr<ProcessingSession> session(std::vector<Json> records, std::shared_ptr<FilingReporter> reporter,
        std::shared_ptr<tallywick::pipeline::CommittedHistory> history = nullptr)
    {
        // Counted up first, so the first session of a folder is run-1 and writes trace-1.jsonl.
        ++run_number;
        ProcessingSessionInputs inputs;
        inputs.source_records = std::move(records);
        inputs.save_path = save.path();
        inputs.company = "示例科技";
        inputs.run = { "run-" + std::to_string(run_number), save.path().string(), "2025-05-01", "2025-06-30" };
        // Without a given history the state is opened from disk again for every session. Nothing
        // is carried over in memory, which is what makes each session behave like a restarted
        // program.
        inputs.history = history ? std::move(history) : tallywick::pipeline::open_committed_history(state, save.path());
        inputs.reporter = std::move(reporter);
        inputs.reader = &reader;
        inputs.worker_factory = model.factory();
        inputs.profile_concurrency = [] { return std::vector<int> { 2 }; };
        inputs.recovery_client_factory = recovery.factory();
        inputs.trace_path = settings / "debug" / ("trace-" + std::to_string(run_number) + ".jsonl");
        inputs.reporting.stop_requested = [this] { return stop.load(); };
        inputs.provider_retry_delay_seconds = 0.01;
        return std::make_unique<ProcessingSession>(std::move(inputs));
    }

    // Filed documents: PDFs under the save folder outside review and retention.
    std::vector<std::string> filed_names() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::recursive_directory_iterator(save.path())) {
            // The path is taken relative to the save folder, so the two prefixes below are tested
            // against its first component and not against the temporary folder's own path.
            auto relative = fs::relative(entry.path(), save.path()).string();
            if (entry.is_regular_file() && entry.path().extension() == ".pdf" && !relative.starts_with("_audit_retention")
                && !relative.starts_with("待人工复核"))
                names.push_back(entry.path().filename().string());
        }
        // Directory order is undefined, and callers compare against a full sorted list. A document
        // filed twice under another name shows up as an extra entry.
        std::sort(names.begin(), names.end());
        return names;
    }

    OutputRunStatus last_status()
    {
        // Reads the state back from disk through a newly opened history, so it also works for a
        // run whose process is gone. A folder with no run state at all reports Running as well.
        auto state_record = tallywick::pipeline::open_committed_history(state, save.path())->load_run_state();
        return state_record ? state_record->status : OutputRunStatus::Running;
    }
};

// Written in the order that std::sort gives filed_names(). The names are equal up to the amount,
// so the amounts 11.00 to 66.00 decide it.
std::vector<std::string> every_invoice_once()
{
    return { "20250503_餐饮_11.00_一号餐厅.pdf", "20250503_餐饮_22.00_二号餐厅.pdf", "20250503_餐饮_33.00_三号餐厅.pdf",
        "20250503_餐饮_44.00_四号餐厅.pdf", "20250503_餐饮_55.00_五号餐厅.pdf", "20250503_餐饮_66.00_六号餐厅.pdf" };
}

}

TEST(OutputHistoryRuns, CompletedThenStoppedAfterFilingThenCompletedFileEveryInvoiceOnce)
{
    Mailbox mail;
    Folder folder;
    // The link is only sent in runs 2 and 3, but the delivery is in place from the start. That run
    // 2 does not file it is therefore due to the stop alone.
    folder.recovery.delivers[LINK_E] = mail.e;

    // 1. May, completed.
    {
        auto session = folder.session({ mail.file(mail.a, "1"), mail.file(mail.b, "2"), mail.file(mail.c, "3") },
            std::make_shared<FilingReporter>());
        auto report = session->archive(session->extract());
        session->close();
        EXPECT_EQ(report.archived_count, 3);
        EXPECT_EQ(folder.last_status(), OutputRunStatus::Completed);
    }

    // 2. Mid-May to June, stopped once the first new document is filed: the link
    //    after it is cancelled and the run does not complete.
    {
        auto reporter = std::make_shared<FilingReporter>();
        // Raised from inside the filing event, so the stop falls after a document is in place and
        // before the next one is handled.
        reporter->after_filing = [&] { folder.stop = true; };
        auto session = folder.session({ mail.file(mail.b, "2"), mail.file(mail.c, "3"), mail.file(mail.d, "4"),
                                          mail.link() },
            reporter);
        auto outcomes = session->extract();
        EXPECT_THROW(session->archive(outcomes), ProcessingLoopFailure);
        session->close();
        // B and C were committed by run 1 and raise no filing event, so the first one belongs to D
        // and the count stays at 1.
        EXPECT_EQ(reporter->filed, 1) << "D was filed before the stop";
        // Only rules out Completed, and does not pin down which other status a stopped run ends
        // with.
        EXPECT_NE(folder.last_status(), OutputRunStatus::Completed);
        // The flag belongs to the folder and would stop run 3 as well if it stayed up.
        folder.stop = false;
    }

    // 3. The whole two months, completed: D is not filed again, the link is fetched
    //    now, B sent again is refused by its business key, F is new.
    {
        auto session = folder.session({ mail.file(mail.a, "1"), mail.file(mail.b, "2"), mail.file(mail.c, "3"),
                                          mail.file(mail.d, "4"), mail.link(), mail.file(mail.f, "6"),
                                          mail.file(mail.b_again, "7") },
            std::make_shared<FilingReporter>());
        auto report = session->archive(session->extract());
        session->close();
        EXPECT_TRUE(report.can_complete());
        // Seven records go in. A, B and C are known from run 1, D from the stopped run 2, and the
        // resent B has a known invoice number, so 7 - 5 = 2 are left.
        EXPECT_EQ(report.archived_count, 2) << "the link's invoice and F";
        EXPECT_EQ(folder.last_status(), OutputRunStatus::Completed);
    }
    // Checked over all three runs together: six names, each once, although B was sent in every run
    // and twice in the last.
    EXPECT_EQ(folder.filed_names(), every_invoice_once());

    // Everything is in the committed files now; the filed-documents list is folded in.
    EXPECT_TRUE(fs::is_empty(folder.state / tallywick::pipeline::FILED_DOCUMENTS_DIR_NAME));
    auto records = tallywick::core::parse_json(
        tallywick::core::read_file(folder.state / tallywick::pipeline::BUSINESS_RECORDS_FILE_NAME));
    // One record per invoice and not per mail: the resent B adds none, and D is there although its
    // own run never completed.
    EXPECT_EQ(records.size(), 6u);
}

TEST(OutputHistoryRuns, AKilledRunLeavesWhatItFiledRememberedForTheNextOne)
{
    Mailbox mail;
    Folder folder;
    // Built before the death test, so the killed run and the one after it work on the same files
    // and the same folders.
    std::vector<Json> records = { mail.file(mail.a, "1"), mail.file(mail.b, "2"), mail.file(mail.c, "3") };

    // The process dies right after its second filing: no commit, no failed state.
    EXPECT_EXIT(
        {
            auto reporter = std::make_shared<FilingReporter>();
            reporter->after_filing = [&] {
                // _exit() ends the process without running destructors, so neither close() nor any
                // other clean-up gets a chance. Had the session got through, the child would end
                // with 0 and the expected code 9 would not match.
                if (reporter->filed == 2)
                    ::_exit(9);
            };
            auto session = folder.session(records, reporter);
            session->archive(session->extract());
            ::_exit(0);
        },
        ::testing::ExitedWithCode(9), "");
    // The child's memory is gone, so this and all that follows rests on what it left on disk.
    EXPECT_EQ(folder.filed_names().size(), 2u);
    EXPECT_EQ(folder.last_status(), OutputRunStatus::Running) << "the killed run never ended";

    // The counter was raised in the child only, so this session is run-1 once more. What was filed
    // must be recognised without relying on a new run id.
    auto session = folder.session(records, std::make_shared<FilingReporter>());
    auto report = session->archive(session->extract());
    session->close();
    // Three documents minus the two filings before the exit.
    EXPECT_EQ(report.archived_count, 1) << "only the one the killed run had not reached";
    EXPECT_EQ(folder.filed_names(),
        (std::vector<std::string> { "20250503_餐饮_11.00_一号餐厅.pdf", "20250503_餐饮_22.00_二号餐厅.pdf",
            "20250503_餐饮_33.00_三号餐厅.pdf" }));
}

namespace {

// The store of the save folder, with a process that dies inside record_filed(): the
// document's file is in place, its record is never written.
struct DyingBeforeTheRecord final : tallywick::pipeline::CommittedHistory {
    // The real history on disk. Every call is passed on to it, and only record_filed() can end
    // differently.
    std::shared_ptr<tallywick::pipeline::CommittedHistory> store;
    // Counted from 1. At 0 the process never dies, since filings is raised before it is compared.
    int die_at { 0 };
    int filings { 0 };

    std::set<std::string> load_committed_history() override { return store->load_committed_history(); }
    std::optional<tallywick::pipeline::OutputRunState> load_run_state() override { return store->load_run_state(); }
    tallywick::pipeline::OutputRunState mark_running(tallywick::pipeline::OutputRunInfo const& run) override
    {
        return store->mark_running(run);
    }
    tallywick::pipeline::OutputRunState mark_failed(tallywick::pipeline::OutputRunInfo const& run,
        std::string_view reason) override
    {
        return store->mark_failed(run, reason);
    }
    tallywick::pipeline::OutputRunState commit(tallywick::pipeline::OutputRunInfo const& run,
        std::vector<std::string> const& keys, Json const& records) override
    {
        return store->commit(run, keys, records);
    }
    Json load_business_records() override { return store->load_business_records(); }
    void record_filing_intent(tallywick::pipeline::OutputRunInfo const& run,
        tallywick::pipeline::FilingIntent const& intent) override
    {
        // Passed on even in the run that is going to die, so the intent to file is already on disk
        // when the record is not. This is the trace that an interrupted filing leaves in the
        // history.
        store->record_filing_intent(run, intent);
    }
    void record_filed(tallywick::pipeline::OutputRunInfo const& run, tallywick::pipeline::FiledDocument const& filed) override
    {
        // The exit comes before the call to the store. With die_at = 2 the first document is
        // recorded as usual, while the second has its file in place but no record.
        if (++filings == die_at)
            ::_exit(9);
        store->record_filed(run, filed);
    }
};

}

// The window between placing a file and recording it: the next run recognises the
// placed file as the document filed and does not file it again under another name.
TEST(OutputHistoryRuns, AKillBetweenPlacingAFileAndRecordingItFilesNothingTwice)
{
    Mailbox mail;
    Folder folder;
    std::vector<Json> records = { mail.file(mail.a, "1"), mail.file(mail.b, "2"), mail.file(mail.c, "3") };
    // The child leaves three different situations behind: one document placed and recorded, one
    // placed only, and one not reached. The next run has to tell them apart.
    EXPECT_EXIT(
        {
            auto session_inputs_history = std::make_shared<DyingBeforeTheRecord>();
            session_inputs_history->store = tallywick::pipeline::open_committed_history(folder.state, folder.save.path());
            session_inputs_history->die_at = 2;
            auto session = folder.session(records, std::make_shared<FilingReporter>(), session_inputs_history);
            session->archive(session->extract());
            ::_exit(0);
        },
        ::testing::ExitedWithCode(9), "");
    EXPECT_EQ(folder.filed_names().size(), 2u) << "the second file is in place, unrecorded";

    // Opens the plain history from disk, without the wrapper, as an ordinary next run would.
    auto session = folder.session(records, std::make_shared<FilingReporter>());
    auto report = session->archive(session->extract());
    session->close();
    EXPECT_EQ(report.archived_count, 1) << "only the one the killed run had not reached";
    // The unrecorded document must appear under its first name only. Filing it again beside the
    // existing file would add a fourth entry here.
    EXPECT_EQ(folder.filed_names(),
        (std::vector<std::string> { "20250503_餐饮_11.00_一号餐厅.pdf", "20250503_餐饮_22.00_二号餐厅.pdf",
            "20250503_餐饮_33.00_三号餐厅.pdf" }));
    EXPECT_EQ(folder.last_status(), OutputRunStatus::Completed);
    // An intent is only of use while its filing is open, so none may be left once the run has
    // completed.
    EXPECT_TRUE(fs::is_empty(folder.state / tallywick::pipeline::FILING_INTENTS_DIR_NAME));
}

TEST(OutputHistoryRuns, AUtilityPageSentAsAnInvoiceIsKeptWithItsReasonAndFilesNothing)
{
    Mailbox mail;
    Folder folder;
    // The text holds no invoice fields at all, so whatever looks like an invoice here comes from
    // the scripted answer below.
    auto page = write_pdf(mail.staging / "m9" / "invoice_link.pdf",
        { "Connecting to the iTunes Store.", "If you don't have iTunes, download it for free." });
    // The model took the page for an invoice; acceptance must refuse it.
    folder.model.answers["invoice_link.pdf"] = Json { { "is_invoice", true }, { "Type", "餐饮" },
        { "Date", "2025-05-03" }, { "Amount", "9.90" }, { "Seller", "Apple" }, { "Purchaser", "示例科技有限公司" },
        { "InvoiceNumber", "25319999999999999999" } };
    auto reporter = std::make_shared<FilingReporter>();
    auto session = folder.session({ mail.file(page, "9") }, reporter);
    // Extraction passes without a throw. The rejection takes effect in archive(), which keeps the
    // document and then refuses to complete the run.
    auto outcomes = session->extract();
    EXPECT_THROW(session->archive(outcomes), ProcessingLoopFailure) << "a rejected document keeps the run incomplete";
    session->close();

    EXPECT_TRUE(folder.filed_names().empty());
    EXPECT_EQ(folder.last_status(), OutputRunStatus::Failed);
    fs::path bucket = folder.save / "_audit_retention" / "provider_wrapper_rejected";
    ASSERT_TRUE(fs::is_directory(bucket));
    std::string sidecar;
    // The bucket may hold other files than the sidecar, so it is picked by its extension. If there
    // is none, the text stays empty.
    for (auto const& entry : fs::directory_iterator(bucket)) {
        if (entry.path().extension() == ".json")
            sidecar = tallywick::core::read_file(entry.path());
    }
    // The sidecar names the bucket and the message's hash; the trace names the code.
    Json kept = tallywick::core::parse_json(sidecar);
    EXPECT_EQ(kept["reason_code"], "provider_wrapper_rejected");
    // The hash is taken over the exact message text, so a change in the wording of that message
    // has to be made here too.
    EXPECT_EQ(kept["reason_hash"],
        tallywick::net::stable_hash("Downloaded result still looks like a provider wrapper or utility page."));
    // This is the folder's first session, hence trace-1. The two searches below look at raw text
    // and expect compact JSON with no space after the colon.
    std::string trace = tallywick::core::read_file(folder.settings / "debug" / "trace-1.jsonl");
    EXPECT_NE(trace.find("\"code\":\"UTILITY_PAGE_ITUNES_REDIRECT\""), std::string::npos) << trace;
    EXPECT_NE(trace.find("\"stage\":\"document_acceptance\""), std::string::npos);
    EXPECT_EQ(reporter->filed, 0);
    // A refused document must not enter the history, or a real invoice with the same number would
    // later be taken for one already filed.
    EXPECT_TRUE(tallywick::pipeline::open_committed_history(folder.state, folder.save.path())->load_business_records().empty());
}
