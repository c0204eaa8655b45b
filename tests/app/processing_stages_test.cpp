// The extract and archive stages over a real processing session: a MuPDF-made
// e-invoice read by the local parsers, filed into a real folder. The model service
// points at a closed loopback port; nothing here needs it.
#include "app/processing_stages.h"

#include "app/stage_failures.h"
#include "archive/archive_service.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "pipeline/committed_history.h"
#include "run/run_state_store.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Drives ProcessingStages through extract, archive and close on one staged PDF, and checks both
// the returned report and the files left on disk. The fixture hands its reporter and its in-memory
// history to the stages and keeps hold of both, so a test can raise a quota mark between stages or
// read the recorded run state afterwards. A fixture serves one session: a second extract throws,
// and so does an archive before extract or after close.
struct StagesFixture {
    test_support::TempDir root;
    std::shared_ptr<run::RunStateStore> store = std::make_shared<run::RunStateStore>();
    std::shared_ptr<run::StageReporter> reporter;
    std::shared_ptr<pipeline::InMemoryCommittedHistory> history = std::make_shared<pipeline::InMemoryCommittedHistory>();
    std::unique_ptr<ProcessingStages> stages;
    run::RunRequest request;

    StagesFixture()
    {
        // The sink is global to the process, so this silent one covers the stages' own logging too
        // and has to be taken out again in the destructor.
        core::set_log_sink([](core::LogLevel, std::string const&) { });
        // The id is repeated in request.run_id below; change both together.
        store->reset("run-7", "正在准备运行...", run::StoreRunState::Running, 5);
        run::StageReporter::Hooks hooks;
        hooks.active_company = [] { return std::string("岚澈"); };
        reporter = std::make_shared<run::StageReporter>(store, std::move(hooks));
        ProcessingStageInputs inputs;
        inputs.reporter = reporter;
        inputs.settings = Json { { "glm_api_base", "https://127.0.0.1:1" } };
        inputs.api_key = "sk-stages-test-0000";
        inputs.trace_path = root / "diagnostics" / "debug_trace.jsonl";
        // Returns at once, so a retried model call would not slow the test down.
        inputs.seams.model_retry_sleep = [](double) { };
        // Ignores the path it is given and returns the fixture's own history. It captures this, so
        // the fixture must stay where it was built.
        inputs.history = [this](fs::path const&) { return history; };
        stages = std::make_unique<ProcessingStages>(std::move(inputs));
        request.run_id = "run-7";
        request.save_path = (root / "out").string();
        request.date_from = "2025-09-01";
        request.date_to = "2025-09-30";
    }

    ~StagesFixture() { core::set_log_sink({}); }

    // Writes the PDF afresh on each call and describes it as a mail attachment record. The record
    // holds no date, amount or seller, so those parts of the archived name have to come from
    // reading the document.
    run::StageItems one_invoice()
    {
        fs::path file = root / "staging" / "dzfp.pdf";
        fs::create_directories(file.parent_path());
        core::write_file_atomic(file, test_support::invoice_pdf::all_electronic_einvoice());
        Json record { { "filepath", file.string() }, { "filename", "dzfp.pdf" }, { "email_id", "3" },
            { "subject", "电子发票" }, { "sender", "billing@example.com" }, { "tier", 1 }, { "source_kind", "attachment" } };
        return run::to_stage_items(std::vector<Json> { record });
    }
};

TEST(ProcessingStages, ExtractThenArchiveFilesTheDocumentAndAnswersTheReport)
{
    StagesFixture f;
    // The end date is the day after request.date_to: 2025-09-30 becomes 2025-10-01, as an
    // exclusive upper bound.
    auto outcomes = f.stages->extract(f.one_invoice(), f.request, "2025-09-01", "2025-10-01");
    ASSERT_EQ(outcomes.size(), 1u);
    auto report = f.stages->archive(outcomes);
    EXPECT_TRUE(report.can_complete);
    EXPECT_EQ(report.archived_count, 1);
    // The pointer form of any_cast gives null for a wrong type instead of throwing, and the
    // assertion below stops the test before it is dereferenced.
    auto const* detail = std::any_cast<archive::ArchiveReport>(&report.detail);
    ASSERT_NE(detail, nullptr);
    ASSERT_EQ(detail->outcomes.size(), 1u);
    EXPECT_EQ(fs::path(detail->outcomes[0].archive_path),
        f.root / "out" / "餐饮" / "20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf");
    EXPECT_TRUE(fs::is_regular_file(detail->outcomes[0].archive_path));
    EXPECT_EQ(f.history->load_run_state()->status, pipeline::OutputRunStatus::Completed);

    // One session per run; close writes the trace once and may be called again.
    EXPECT_THROW(f.stages->extract(f.one_invoice(), f.request, "2025-09-01", "2025-10-01"), core::Failure);
    f.stages->close();
    f.stages->close();
    EXPECT_TRUE(fs::is_regular_file(f.root / "diagnostics" / "debug_trace.jsonl"));
    EXPECT_THROW(f.stages->archive(outcomes), core::Failure) << "nothing archives after close";
}

TEST(ProcessingStages, AQuotaMarkFailsTheRunEvenWhenTheArchiveCompleted)
{
    StagesFixture f;
    auto outcomes = f.stages->extract(f.one_invoice(), f.request, "2025-09-01", "2025-10-01");
    // Set after extract has returned, so the exception expected below can only come out of
    // archive.
    f.reporter->mark_quota_exhausted("GLM API 额度不足");
    try {
        f.stages->archive(outcomes);
        FAIL() << "the archive stage answered a report";
    } catch (QuotaExhaustedError const& failure) {
        EXPECT_EQ(failure.reason_code(), "QUOTA_EXHAUSTED");
        EXPECT_EQ(failure.user_message(), QuotaExhaustedError::USER_MESSAGE);
    }
    // The readable document was filed all the same.
    EXPECT_TRUE(fs::is_regular_file(f.root / "out" / "餐饮" / "20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf"));
}

TEST(ProcessingStages, ArchiveWithoutExtractFailsPlainly)
{
    StagesFixture f;
    // Even an empty list is refused when no extract came first.
    EXPECT_THROW(f.stages->archive({}), core::Failure);
    f.stages->close(); // nothing to close
}

}
}
