/*
 * Runs two documents through the real archive service and checks what the bound stage reporter
 * leaves in the run state store. The adapter gets its reporter from bind_to_stage_reporter, so
 * each result travels from the service through that binding to the StageReporter and on to the
 * store, whose snapshot is then read. A monitoring hook that throws on every event is bound at the
 * same time, to show that the reports still arrive. The store must be reset and the options filled
 * before the adapter and service are built.
 */
#include "archive/app_archive_adapter.h"
#include "archive/stage_reporter_binding.h"

#include "core/atomic_file.h"
#include "pipeline/candidate_pipeline.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tallywick;
using core::Json;

namespace {

// Fills the adapter's trace slot while keeping nothing: writes are dropped and lookups answer
// empty, so the assertions rest on the reporter path alone.
struct NullTrace final : archive::DocumentTrace {
    void set_fields(std::string const&, Json const&) override { }
    void record_failure_event(std::string const&, std::string_view, std::string_view, std::string_view,
        std::string_view) override
    {
    }
    std::optional<std::string> move_archive_target(std::string const&, std::string const&) override { return {}; }
    std::vector<std::pair<std::string, std::string>> archive_targets() const override { return {}; }
    Json normalized_fields(std::string const&) const override { return Json(); }
};

}

TEST(ArchiveStageReporterBinding, FiledAndHeldDocumentsReachTheRunStateStore)
{
    test_support::TempDir save;
    test_support::TempDir staging;
    auto store = std::make_shared<run::RunStateStore>();
    store->reset("run-1", "正在归档...", run::StoreRunState::Running, 90);
    auto stage = std::make_shared<run::StageReporter>(store, run::StageReporter::Hooks {});
    std::vector<std::string> artifact_kinds;
    archive::ArchiveMonitoring monitoring;
    monitoring.artifact_event = [&](archive::ArtifactEvent const& event) {
        // The kind is recorded before the throw, so the list proves the hook ran even though each
        // call fails.
        artifact_kinds.push_back(event.kind);
        throw core::Failure("MonitoringError", "", "", "monitoring folder is gone");
    };

    archive::AppArchiveAdapter::Options options;
    options.save_path = save.path();
    options.company = "示例科技";
    options.trace = std::make_shared<NullTrace>();
    // The test keeps its own pointer to the same stage, which is how the audit counts can be read
    // after the run.
    options.reporter = archive::bind_to_stage_reporter(stage, monitoring);
    archive::AppArchiveAdapter adapter(options);
    archive::ArchiveService service(adapter.service_options({}, {}));

    auto outcome = [&](std::string const& name, Json fields, std::int64_t sequence) {
        fs::path file = staging / name;
        // The file has to exist under the path that both the record and the payload name; the name
        // in its content makes the two files differ.
        core::write_file_atomic(file, "%PDF-1.7 " + name);
        Json record { { "filepath", file.string() }, { "filename", name }, { "email_id", "9" } };
        auto candidate = pipeline::CandidatePipeline("").build(record, sequence);
        return pipeline::ExtractionOutcome::resolved(candidate,
            Json { { "pdf_path", file.string() }, { "metadata", record }, { "info_json", fields } });
    };
    // This purchaser begins with the configured company, so the document is filed; the next one
    // names an unrelated purchaser and is held.
    Json ride { { "Type", "打车" }, { "Date", "20250503" }, { "Amount", "12.50" }, { "Seller", "滴滴出行" },
        { "Purchaser", "示例科技有限公司" }, { "InvoiceNumber", "1" } };
    Json unknown { { "Type", "餐饮" }, { "Date", "20250503" }, { "Amount", "30.00" }, { "Seller", "小馆" },
        { "Purchaser", "未知购买方" }, { "InvoiceNumber", "2" } };
    auto report = service.archive({ outcome("ride.pdf", ride, 0), outcome("meal.pdf", unknown, 1) }, save.path());
    EXPECT_EQ(report.archived_count, 1);
    EXPECT_EQ(report.manual_count, 1);

    Json state = store->snapshot();
    // ASSERT rather than EXPECT, because the next line indexes the first entry.
    ASSERT_EQ(state["processed_invoices"].size(), 1u) << state.dump();
    EXPECT_EQ(state["processed_invoices"][0]["category"], "打车");
    ASSERT_EQ(state["error_invoices"].size(), 1u);
    EXPECT_EQ(state["error_invoices"][0]["reason"], "COMPANY_PURCHASER_UNKNOWN");
    EXPECT_EQ(state["stats"]["invoices"], 1);
    EXPECT_EQ(state["stats"]["errors"], 1);
    EXPECT_EQ(stage->audit_counts().manual_check, 1);
    // Both kinds in input order show that the throw on the first event did not stop the second
    // document.
    EXPECT_EQ(artifact_kinds, (std::vector<std::string> { "archived", "manual_check" }))
        << "a failing monitoring writer changes nothing";
}
