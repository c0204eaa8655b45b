#include "archive/app_archive_adapter.h"

#include "archive/archive_service.h"
#include "archive/business_records.h"
#include "core/atomic_file.h"
#include "net/url_trace_sanitizer.h"
#include "pipeline/attachment_diagnostic_metadata.h"
#include "pipeline/candidate_pipeline.h"
#include "tests/archive/recording_reporter.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tallywick::archive;
using tallywick::archive::testing::RecordingReporter;
using tallywick::core::Json;
using tallywick::pipeline::CandidatePipeline;
using tallywick::pipeline::ExtractionOutcome;
using tallywick::pipeline::OutcomeStatus;
using tallywick::test_support::TempDir;

namespace {

// The trace as the session keeps it, reduced to what the adapter writes.
struct MapTrace final : DocumentTrace {
    std::map<std::string, Json> records;
    std::vector<std::string> order;
    std::vector<Json> failures;

    Json& record(std::string const& id)
    {
        if (!records.contains(id))
            order.push_back(id);
        return records[id];
    }
    void set_fields(std::string const& id, Json const& fields) override { record(id).update(fields); }
    void record_failure_event(std::string const& id, std::string_view code, std::string_view stage,
        std::string_view message, std::string_view severity) override
    {
        failures.push_back(Json { { "id", id }, { "code", code }, { "stage", stage }, { "message", message },
            { "severity", severity } });
    }
    std::optional<std::string> move_archive_target(std::string const& old_path, std::string const& new_path) override
    {
        for (auto& [id, rec] : records) {
            if (rec.value("archive_target", std::string()) == old_path) {
                rec["archive_target"] = new_path;
                return id;
            }
        }
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> archive_targets() const override
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto const& id : order) {
            auto const& rec = records.at(id);
            if (rec.contains("archive_target") && !rec["archive_target"].get<std::string>().empty())
                out.emplace_back(id, rec["archive_target"].get<std::string>());
        }
        return out;
    }
    Json normalized_fields(std::string const& id) const override
    {
        auto found = records.find(id);
        return found == records.end() ? Json() : found->second.value("normalized_fields", Json());
    }
};

struct Harness {
    TempDir save;
    TempDir staging;
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    std::shared_ptr<MapTrace> trace = std::make_shared<MapTrace>();
    std::shared_ptr<Json> business = std::make_shared<Json>(Json::object());
    std::unique_ptr<AppArchiveAdapter> adapter;
    std::unique_ptr<ArchiveService> service;
    std::int64_t next_sequence { 0 };

    explicit Harness(std::string company = "示例科技", std::vector<std::string> existing = {},
        std::shared_ptr<DocumentAcceptanceGate> gate = {})
    {
        AppArchiveAdapter::Options options;
        options.save_path = save.path();
        options.company = std::move(company);
        options.business_records = business;
        options.trace = trace;
        options.reporter = reporter;
        options.acceptance = std::move(gate);
        adapter = std::make_unique<AppArchiveAdapter>(options);
        service = std::make_unique<ArchiveService>(adapter->service_options(std::move(existing), {}));
    }

    Json record_for(std::string const& name, Json extra = Json::object())
    {
        fs::path file = staging / name;
        if (!fs::exists(file))
            std::ofstream(file, std::ios::binary) << "%PDF-1.7 " << name;
        Json record { { "filepath", file.string() }, { "filename", name }, { "email_id", "42" },
            { "subject", "发票" }, { "sender", "billing@shop.example" }, { "tier", 1 } };
        record.update(extra);
        return record;
    }

    ExtractionOutcome resolved(std::string const& name, Json fields, Json extra = Json::object())
    {
        Json record = record_for(name, extra);
        auto candidate = CandidatePipeline("").build(record, next_sequence++);
        Json payload { { "pdf_path", record["filepath"] }, { "metadata", record }, { "info_json", fields },
            { "extraction_trace", Json { { "engine", "local" }, { "reason_code", "LOCAL_OK" } } },
            { "extraction_timing", Json::object() } };
        return ExtractionOutcome::resolved(candidate, payload);
    }

    ArchiveReport archive(std::vector<ExtractionOutcome> const& outcomes) { return service->archive(outcomes, save.path()); }
};

Json fields(std::string type, std::string purchaser, std::string seller = "如家酒店", std::string amount = "300.00",
    std::string number = "25310000000012345678")
{
    return Json { { "is_invoice", true }, { "Date", "2025-05-03" }, { "Type", type }, { "Purchaser", purchaser },
        { "Seller", seller }, { "Amount", amount }, { "InvoiceCode", "" }, { "InvoiceNumber", number } };
}

bool contains_category(RecordingReporter const& reporter, std::string const& category)
{
    return std::find(reporter.categories.begin(), reporter.categories.end(), category) != reporter.categories.end();
}

}

TEST(AppArchiveAdapter, FilesUnderTheTypeFolderWithTheUniformNameAndRecordsTheBusinessKey)
{
    Harness h;
    auto outcome = h.resolved("didi.pdf", fields("打车", "示例科技有限公司", "滴滴出行", "¥12.50", "N100"));
    auto report = h.archive({ outcome });
    ASSERT_EQ(report.archived_count, 1);
    fs::path filed = h.save / "打车" / "20250503_打车_12.50_滴滴出行.pdf";
    EXPECT_EQ(report.outcomes[0].archive_path, filed.string());
    EXPECT_TRUE(fs::exists(filed));
    EXPECT_TRUE(fs::exists(h.staging / "didi.pdf")) << "filing copies";

    std::string key = build_business_record_key("", "N100", Json { { "Type", "打车" } }, filed.filename().string());
    ASSERT_TRUE(h.business->contains(key)) << h.business->dump();
    EXPECT_EQ((*h.business)[key]["file"], filed.filename().string());
    EXPECT_EQ((*h.business)[key]["artifact_role"], "ride_invoice");
    auto const& entry = h.reporter->processed.at(0);
    EXPECT_EQ(entry["amount"], "¥ 12.50");
    EXPECT_EQ(entry["category"], "打车");
    EXPECT_EQ(entry["merchant"], "滴滴出行");
    EXPECT_TRUE(entry["id"].get<std::string>().starts_with("inv_"));
    EXPECT_EQ(h.reporter->stats["invoices"], 1);
    auto const& trace = h.trace->records.at(outcome.document_id());
    EXPECT_EQ(trace["archive_target"], filed.string());
    EXPECT_EQ(trace["classification_result"]["category"], "打车");
    EXPECT_EQ(trace["naming_result"]["status"], "archived");

    // A later run that knows the key files nothing.
    Harness next("示例科技", { key });
    auto again = next.archive({ next.resolved("didi.pdf", fields("打车", "示例科技有限公司", "滴滴出行", "12.50", "N100")) });
    EXPECT_EQ(again.duplicate_count, 1);
    EXPECT_FALSE(fs::exists(next.save / "打车"));
}

TEST(AppArchiveAdapter, PurchaserDecidesTargetNonTargetOrReview)
{
    struct Case {
        std::string company;
        std::string type;
        std::string purchaser;
        ArchiveStatus expected;
        std::string folder; // for filed documents
        std::string discovered; // empty: the category is not offered
    };
    std::vector<Case> const cases = {
        { "示例科技", "住宿发票", "示例科技有限公司", ArchiveStatus::Archived, "住宿发票", "住宿发票" },
        { "示例科技", "住宿发票", "另一家公司", ArchiveStatus::Archived, "非目标公司发票", "非目标公司发票" },
        { "示例科技", "住宿发票", "未知购买方", ArchiveStatus::ManualReview, "", "" },
        { "示例科技", "打车", "另一家公司", ArchiveStatus::Archived, "打车", "打车" }, // exempt
        { "", "住宿发票", "另一家公司", ArchiveStatus::Archived, "住宿发票", "住宿发票" },
        { "generic", "餐饮", "另一家公司", ArchiveStatus::Archived, "餐饮", "餐饮" },
    };
    for (auto const& c : cases) {
        Harness h(c.company);
        auto report = h.archive({ h.resolved("a.pdf", fields(c.type, c.purchaser)) });
        auto const& item = report.outcomes.at(0);
        SCOPED_TRACE(c.company + "/" + c.type + "/" + c.purchaser);
        if (c.expected == ArchiveStatus::Archived) {
            EXPECT_EQ(report.archived_count, 1);
            EXPECT_EQ(fs::path(item.archive_path).parent_path(), h.save / c.folder);
        } else {
            EXPECT_EQ(report.manual_count, 1);
            EXPECT_EQ(item.outcome.reason_code(), "COMPANY_PURCHASER_UNKNOWN");
            EXPECT_EQ(fs::path(item.archive_path).parent_path(), h.save / "待人工复核");
            EXPECT_TRUE(fs::exists(item.archive_path + ".json")) << "review copies carry a sidecar";
        }
        if (c.discovered.empty())
            EXPECT_TRUE(h.reporter->categories.empty());
        else
            EXPECT_TRUE(contains_category(*h.reporter, c.discovered));
        bool intercepted = !h.reporter->logs.empty() && h.reporter->logs[0].type == "拦截:";
        EXPECT_EQ(intercepted, c.folder == "非目标公司发票");
    }
}

TEST(AppArchiveAdapter, TierThreeGoesToReviewUnlessCwtAndCancellationsAreRegistered)
{
    Harness h;
    auto tier3 = h.resolved("a.pdf", fields("餐饮", "示例科技有限公司", "小馆"), Json { { "tier", "3" } });
    auto cwt = h.resolved("CWT_hotel.pdf", fields("住宿发票", "示例科技有限公司", "如家酒店", "300.00", "N1"),
        Json { { "tier", 3 } });
    auto cancel = h.resolved("CWT取消知会_王芳_20250501.pdf", fields("住宿发票", "示例科技有限公司", "如家酒店", "300.00", "N2"));
    auto report = h.archive({ tier3, cwt, cancel });
    EXPECT_EQ(report.outcomes[0].outcome.reason_code(), "TIER3_MANUAL_REVIEW");
    EXPECT_EQ(report.outcomes[1].outcome.status(), OutcomeStatus::Resolved) << "a CWT document is not held by its tier";
    EXPECT_EQ(fs::path(report.outcomes[1].archive_path).parent_path(), h.save / "住宿发票");
    EXPECT_EQ(report.outcomes[2].outcome.reason_code(), "CWT_HOTEL_CANCELLATION");
    ASSERT_EQ(h.adapter->keeper().cancellation_notices().size(), 1u);
    EXPECT_EQ(h.adapter->keeper().cancellation_notices()[0].file_name, "CWT取消知会_王芳_20250501.pdf");
}

TEST(AppArchiveAdapter, ModelRejectionsAreRetainedUnlessTheTypeIsExempt)
{
    Harness h;
    Json meal = fields("餐饮", "示例科技有限公司", "小馆");
    meal["is_invoice"] = false;
    Json ride = fields("打车", "示例科技有限公司", "滴滴出行", "12.50", "N7");
    ride["is_invoice"] = false;
    auto report = h.archive({ h.resolved("meal.pdf", meal), h.resolved("ride.pdf", ride) });
    EXPECT_EQ(report.retained_count, 1);
    EXPECT_EQ(report.archived_count, 1);
    EXPECT_EQ(fs::path(report.outcomes[0].archive_path).parent_path(), h.save / "_audit_retention" / "model_rejected");
    EXPECT_EQ(h.reporter->errors.at(0)["status"], "已保全待确认");
    EXPECT_EQ(h.reporter->errors.at(0)["reason"], "模型判定为非票据，原件已保全");
    EXPECT_EQ(h.reporter->stats["errors"], 1);
    EXPECT_FALSE(contains_category(*h.reporter, "餐饮"));
}

TEST(AppArchiveAdapter, PairingRolesOfItinerariesAndFlights)
{
    Harness h;
    Json itinerary = fields("打车", "示例科技有限公司", "滴滴出行", "12.50", "N8");
    itinerary["_is_itinerary"] = true;
    Json flight = fields("航班行程单", "示例科技有限公司", "东方航空", "880.00", "N9");
    auto report = h.archive({ h.resolved("trip.pdf", itinerary), h.resolved("flight.pdf", flight) });
    ASSERT_EQ(report.archived_count, 2);
    auto const& metadata = h.adapter->pairing_metadata();
    auto const& first = metadata.at(report.outcomes[0].archive_path);
    EXPECT_EQ(fs::path(report.outcomes[0].archive_path).filename(), "20250503_打车行程单_12.50_滴滴出行.pdf");
    EXPECT_EQ(first["artifact_role"], "ride_itinerary");
    EXPECT_EQ(first["pairing_required"], true);
    EXPECT_EQ(first["email_id"], "42");
    auto const& second = metadata.at(report.outcomes[1].archive_path);
    EXPECT_EQ(second["artifact_role"], "flight_itinerary");
    EXPECT_EQ(second["pairing_required"], false);
    EXPECT_EQ(fs::path(report.outcomes[1].archive_path).parent_path(), h.save / "机票");
}

TEST(AppArchiveAdapter, PipelineFailuresAreKeptAndNothingMissingIsReportedKept)
{
    Harness h;
    auto make = [&](std::string const& name, OutcomeStatus status, std::string reason) {
        Json record = h.record_for(name);
        ExtractionOutcome::Values values { CandidatePipeline("").build(record, h.next_sequence++) };
        values.status = status;
        values.reason_code = std::move(reason);
        values.artifact_path = record["filepath"];
        return ExtractionOutcome(std::move(values));
    };
    auto quota = make("quota.pdf", OutcomeStatus::QuotaExhausted, "REMOTE_QUOTA_EXHAUSTED");
    auto review = make("low.pdf", OutcomeStatus::ManualReview, "");
    auto kept = make("kept.pdf", OutcomeStatus::Retained, "");
    auto gone = make("gone.pdf", OutcomeStatus::Retained, "");
    fs::remove(h.staging / "gone.pdf");
    auto gone_resolved = h.resolved("gone2.pdf", fields("打车", "示例科技有限公司", "滴滴出行", "9.00", "N3"));
    fs::remove(h.staging / "gone2.pdf");

    auto report = h.archive({ quota, review, kept, gone, gone_resolved });
    EXPECT_EQ(report.outcomes[0].archive_path,
        (h.save / "_audit_retention" / "pipeline_quota_exhausted" / "quota.pdf").string());
    EXPECT_EQ(h.reporter->quota_marks, std::vector<std::string> { "GLM API 额度不足" });
    EXPECT_EQ(fs::path(report.outcomes[1].archive_path).filename(), "P0_Review_low.pdf");
    EXPECT_EQ(h.reporter->errors.at(0)["reason"], "P0_C_MANUAL_REVIEW");
    EXPECT_EQ(h.reporter->errors.at(1)["reason"], "P0_B_RETENTION");
    EXPECT_EQ(report.outcomes[3].outcome.status(), OutcomeStatus::Unresolved);
    EXPECT_EQ(report.outcomes[3].outcome.reason_code(), "ARCHIVE_SOURCE_MISSING");
    EXPECT_EQ(report.outcomes[4].outcome.reason_code(), "ARCHIVE_SOURCE_MISSING");
    EXPECT_EQ(report.retained_count, 1);
    EXPECT_EQ(report.manual_count, 1);
    EXPECT_EQ(report.unresolved_count, 3);
    EXPECT_FALSE(report.can_complete());
}

TEST(AppArchiveAdapter, WeakFieldsAreRescuedToReviewByTheRouter)
{
    Harness h;
    Json weak = fields("餐饮", "示例科技有限公司", "小馆");
    weak["Date"] = "未知日期";
    auto report = h.archive({ h.resolved("meal.pdf", weak) });
    EXPECT_EQ(report.manual_count, 1);
    EXPECT_EQ(report.outcomes[0].outcome.reason_code(), "ROUTE_TO_MANUAL_CHECK");
    EXPECT_EQ(fs::path(report.outcomes[0].archive_path).filename(), "NeedsReview_meal.pdf");
    EXPECT_TRUE(h.business->empty()) << "business keys only for archived decisions";
}

TEST(AppArchiveAdapter, FinalizeMatchesCancellationsAndReportsMovedPaths)
{
    Harness h;
    auto hotel = h.resolved("hotel.pdf", fields("住宿发票", "示例科技有限公司", "王芳如家酒店", "300.00", "N1"));
    auto notice = h.resolved("CWT取消知会_王芳_20250501.pdf", fields("住宿发票", "示例科技有限公司", "如家酒店", "300.00", "N2"));
    auto report = h.archive({ hotel, notice });
    fs::path moved = h.save / "待人工复核" / "P0_CancelMatch_20250503_住宿发票_300.00_王芳如家酒店.pdf";
    EXPECT_TRUE(fs::exists(moved));
    EXPECT_EQ(report.outcomes[0].archive_path, moved.string()) << "the report follows the move";
    EXPECT_EQ(h.trace->records.at(hotel.document_id())["archive_target"], moved.string());
    EXPECT_EQ(h.adapter->pairing_metadata().count(moved.string()), 1u);
}

namespace {

// Rejects every document as a provider wrapper page.
struct RejectingGate final : DocumentAcceptanceGate {
    Json inspect_pdf_health(std::string const&) override { return Json { { "pdf_health_class", "ok" } }; }
    Json evaluate(Json const&, Json const&, std::string const&, Json const&) override
    {
        return Json { { "accepted", false }, { "reason_code", "BAIWANG_WRAPPER_PAGE" },
            { "bucket", "provider_wrapper_rejected" },
            { "message", "Downloaded result still looks like a provider wrapper or utility page." },
            { "provider_family", "baiwang" } };
    }
    std::string preview_text(std::string const&) override { return {}; }
};

}

TEST(AppArchiveAdapter, RejectedDocumentIsKeptUnderItsBucketAndBlocksCompletion)
{
    Harness h("示例科技", {}, std::make_shared<RejectingGate>());
    auto outcome = h.resolved("wrapper.pdf", fields("餐饮", "示例科技有限公司", "小馆"));
    auto report = h.archive({ outcome });
    EXPECT_FALSE(report.can_complete());
    auto const& item = report.outcomes.at(0);
    EXPECT_EQ(item.outcome.reason_code(), "BAIWANG_WRAPPER_PAGE");
    EXPECT_EQ(item.archive_path, (h.save / "_audit_retention" / "provider_wrapper_rejected" / "wrapper.pdf").string());
    Json sidecar = tallywick::core::parse_json(tallywick::core::read_file(item.archive_path + ".json"));
    EXPECT_EQ(sidecar["reason_code"], "provider_wrapper_rejected");
    EXPECT_EQ(h.reporter->stats["errors"], 1);
    EXPECT_EQ(h.reporter->logs.at(0).type, "保全:");
    EXPECT_EQ(h.reporter->logs.at(0).message, "下载结果被文档验收闸门拦截: wrapper.pdf");
    auto const& trace = h.trace->records.at(outcome.document_id());
    EXPECT_EQ(trace["classification_result"]["status"], "rejected");
    EXPECT_EQ(trace["combine_result"]["reason_code"], "COMBINE_NOT_APPLICABLE");
    EXPECT_EQ(trace["archive_target"], item.archive_path);
    ASSERT_EQ(h.trace->failures.size(), 1u);
    EXPECT_EQ(h.trace->failures[0]["stage"], "document_acceptance");
    EXPECT_TRUE(h.reporter->categories.empty());
    EXPECT_TRUE(h.business->empty());
}

// Retention and monitoring see one diagnostic form of the rejected document's source
// record, with its identity hashed once (a second sanitizing pass would drop it).
TEST(AppArchiveAdapter, ARejectedDocumentsEventCarriesTheAttachmentDiagnosticMetadata)
{
    Harness h("示例科技", {}, std::make_shared<RejectingGate>());
    auto outcome = h.resolved("wrapper.pdf", fields("餐饮", "示例科技有限公司", "小馆"),
        Json { { "source_kind", "attachment" }, { "status", "downloaded" }, { "candidate_index", 2 } });
    auto report = h.archive({ outcome });
    ASSERT_EQ(h.reporter->artifacts.size(), 1u);
    auto const& event = h.reporter->artifacts[0];
    EXPECT_EQ(event.kind, "retention");
    EXPECT_EQ(event.category, "provider_wrapper_rejected");

    Json source_record = outcome.to_legacy_payload()["metadata"];
    // The normalized snapshot and the acceptance are extras too; the sanitizer keeps
    // neither, so they need no copy here.
    Json extra { { "tier", 1 }, { "pdf_health", Json { { "pdf_health_class", "ok" } } } };
    Json expected = tallywick::pipeline::attachment_diagnostic_metadata(
        source_record, "wrapper.pdf", outcome.document_id(), extra);
    EXPECT_EQ(event.extra["metadata"], expected);
    EXPECT_EQ(event.document_id, tallywick::net::stable_hash(outcome.document_id()));
    EXPECT_EQ(expected["file_hash"], tallywick::net::stable_hash("wrapper.pdf"));
    EXPECT_FALSE(expected.contains("status")) << "only the record's named facts are carried";

    Json sidecar = tallywick::core::parse_json(tallywick::core::read_file(report.outcomes.at(0).archive_path + ".json"));
    EXPECT_EQ(sidecar["metadata"], expected);
}
