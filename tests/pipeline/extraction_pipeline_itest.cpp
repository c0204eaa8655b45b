#include "core/logging.h"
#include "extract/default_local_probe.h"
#include "pipeline/invoice_extractor_readers.h"
#include "tests/pipeline/pipeline_fakes.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tallywick;
using namespace tallywick::pipeline;
using core::Json;
using test_support::ModelServiceStandIn;
namespace fixture = test_support::mail_fixture;

namespace {

constexpr char const* KEY = "test-api-key-123456";

// Real MuPDF-made PDFs: standard e-invoices the local parsers read, and receipts no
// layout parser knows, whose text is still useful for the text model.
std::string unknown_layout_pdf(int n)
{
    // Number and day both come from n, so documents made for different n differ in their text. The
    // day cycles through 01 to 09: n = 8 gives 2025-09-09 and n = 9 starts again at 2025-09-01.
    return fixture::invoice_pdf({ "某某商户消费凭证 第 " + std::to_string(n) + " 号", "销售方：某某商户有限公司",
        "购买方：示例科技有限公司", "消费金额 ¥ 120.00 元", "日期 2025-09-0" + std::to_string(n % 9 + 1),
        "本凭证仅供报销参考，如有疑问请联系商户客服。本凭证仅供报销参考，如有疑问请联系商户客服。" });
}

}

TEST(ExtractionPipelineWithModelService, QuotaAfterTheFirstDocumentEndsTheWaitingOnesAndKeepsLocalResults)
{
    core::set_log_sink([](core::LogLevel, std::string const&) { });
    ModelServiceStandIn service(KEY);
    // The service reads the first document, then answers HTTP 402 to everything.
    service.script("glm-4-flash",
        { ModelServiceStandIn::chat(R"({"is_invoice": true, "Date": "20250905", "Purchaser": "示例科技有限公司",
            "Seller": "某某商户有限公司", "Amount": "120.00", "InvoiceCode": "", "InvoiceNumber": "", "Type": "其他"})") });
    // All three models refuse by default and only glm-4-flash has a scripted reply, so the single
    // remote success has to come from that model, whichever document asks first.
    for (char const* model : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
        service.set_default(model, ModelServiceStandIn::error(402, "1113"));

    test_support::TempDir dir;
    extract::GlmRuntime::Options runtime_options;
    runtime_options.settings = Json { { "glm_api_base", service.api_base() } };
    runtime_options.ca_file = service.ca_file();
    // A sleep that returns at once keeps waits made through this hook from slowing the test.
    runtime_options.sleep = [](double) { };
    auto runtime = std::make_shared<extract::GlmRuntime>(KEY, runtime_options);
    extract::InvoiceExtractor::Options owner_options;
    owner_options.output_dir = dir / "out";
    owner_options.runtime = runtime;
    owner_options.local_probe = extract::default_local_probe();
    owner_options.print = [](std::string const&) { };
    extract::InvoiceExtractor owner(KEY, std::move(owner_options));

    InvoiceExtractorLocalReader reader(owner);
    // The preflight and the remote extractor must get the same store, because the remote side
    // looks there for what the preflight prepared.
    auto side_store = std::make_shared<PreparedInputStore>();
    CandidatePreflight preflight(
        { .reader = &reader, .side_store = side_store, .recovery_client_factory = make_unavailable_url_recovery_client_factory() },
        {});
    SharedRuntimeRemoteExtractor remote({ .side_store = side_store,
        .worker_factory = shared_runtime_worker_factory(KEY, dir / "out", runtime, [](std::string const&) { }),
        .profile_concurrency = runtime_profile_concurrency(runtime) });
    // The lambda refers to remote, which is declared earlier and therefore outlives the pipeline
    // that calls it.
    ExtractionPipeline pipeline(preflight, remote, { .verified_ceiling = [&] { return remote.verified_ceiling(); } });

    std::vector<DocumentCandidate> candidates;
    std::set<std::int64_t> local;
    for (int i = 0; i < 7; ++i) {
        // Documents 0 and 4 are standard, which leaves 1, 2, 3, 5 and 6 for the service: one read
        // succeeds and four end on quota. Document 4 lies among the refused ones, so it shows that
        // a local result survives the refusal.
        bool standard = i == 0 || i == 4;
        auto path = dir / ("doc_" + std::to_string(i) + ".pdf");
        // The temporary stream is destroyed at the end of this statement, so the PDF is flushed
        // and closed before the pipeline opens it.
        std::ofstream(path, std::ios::binary)
            << (standard ? test_support::invoice_pdf::all_electronic_einvoice(
                               { .number = "2531200000012345678" + std::to_string(i) })
                         : unknown_layout_pdf(i));
        if (standard)
            local.insert(i);
        candidates.push_back(CandidatePipeline("").build(pipeline::testing::file_record(path.string()), i));
    }
    auto outcomes = pipeline.extract(candidates);
    owner.close();
    // Done before the assertions, because a failing ASSERT returns from the test at once and would
    // leave the silent sink installed for later tests.
    core::set_log_sink({});

    ASSERT_EQ(outcomes.size(), 7u);
    int resolved_remotely = 0, quota = 0;
    for (auto const& outcome : outcomes) {
        SCOPED_TRACE(outcome.sequence());
        if (local.contains(outcome.sequence())) {
            EXPECT_EQ(outcome.status(), OutcomeStatus::Resolved);
            // The engine name shows that the fields came from the local parser and not from the
            // service.
            EXPECT_EQ(outcome.payload()["extraction_trace"]["engine"], "local_standard_einvoice_pdf");
            continue;
        }
        if (outcome.status() == OutcomeStatus::Resolved) {
            ++resolved_remotely;
            EXPECT_EQ(outcome.payload_info_json()["Seller"], "某某商户有限公司");
            continue;
        }
        EXPECT_EQ(outcome.status(), OutcomeStatus::QuotaExhausted);
        EXPECT_EQ(outcome.reason_code(), "REMOTE_QUOTA_EXHAUSTED");
        ++quota;
    }
    EXPECT_EQ(resolved_remotely, 1);
    EXPECT_EQ(quota, 4);
    // After the refusal no further document reached the service: at most the one
    // read that was already running beside the refused one asked again.
    EXPECT_LE(service.request_count("glm-4-flash"), 3u);
}

TEST(ExtractionPipelineWithModelService, WithoutAnApiKeyNothingReachesTheServiceAndTheDocumentsAreHeld)
{
    core::set_log_sink([](core::LogLevel, std::string const&) { });
    ModelServiceStandIn service(KEY);
    // A request that got out would be answered 401 and counted, so the zero counts at the end show
    // that the reads fail before anything is sent.
    for (char const* model : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
        service.set_default(model, ModelServiceStandIn::error(401, "1000"));

    test_support::TempDir dir;
    extract::GlmRuntime::Options runtime_options;
    runtime_options.settings = Json { { "glm_api_base", service.api_base() } };
    runtime_options.ca_file = service.ca_file();
    runtime_options.sleep = [](double) { };
    // The runtime, the owner and the worker factory are all built without the key the service
    // holds. Giving it to just one of them would blur which part refuses the read.
    auto runtime = std::make_shared<extract::GlmRuntime>("", runtime_options);
    extract::InvoiceExtractor::Options owner_options;
    owner_options.output_dir = dir / "out";
    owner_options.runtime = runtime;
    owner_options.local_probe = extract::default_local_probe();
    owner_options.print = [](std::string const&) { };
    extract::InvoiceExtractor owner("", std::move(owner_options));

    InvoiceExtractorLocalReader reader(owner);
    auto side_store = std::make_shared<PreparedInputStore>();
    CandidatePreflight preflight(
        { .reader = &reader, .side_store = side_store, .recovery_client_factory = make_unavailable_url_recovery_client_factory() },
        {});
    SharedRuntimeRemoteExtractor remote({ .side_store = side_store,
        .worker_factory = shared_runtime_worker_factory("", dir / "out", runtime, [](std::string const&) { }),
        .profile_concurrency = runtime_profile_concurrency(runtime) });
    ExtractionPipeline pipeline(preflight, remote, { .verified_ceiling = [&] { return remote.verified_ceiling(); } });

    std::vector<DocumentCandidate> candidates;
    for (int i = 0; i < 3; ++i) {
        auto path = dir / ("doc_" + std::to_string(i) + ".pdf");
        // Document 0 is the only standard one. Documents 1 and 2 need the text model and so run
        // into the missing key.
        std::ofstream(path, std::ios::binary)
            << (i == 0 ? test_support::invoice_pdf::all_electronic_einvoice({ .number = "25312000000123456780" })
                       : unknown_layout_pdf(i));
        candidates.push_back(CandidatePipeline("").build(pipeline::testing::file_record(path.string()), i));
    }
    auto outcomes = pipeline.extract(candidates);
    owner.close();
    core::set_log_sink({});

    ASSERT_EQ(outcomes.size(), 3u);
    for (auto const& outcome : outcomes) {
        SCOPED_TRACE(outcome.sequence());
        if (outcome.sequence() == 0) {
            EXPECT_EQ(outcome.status(), OutcomeStatus::Resolved);
            continue;
        }
        // Not a refused key (which would stop the run): a read that could not be made.
        EXPECT_EQ(outcome.status(), OutcomeStatus::Unresolved);
        // The reason code holds the plain category, and the message adds the type of the failure
        // after a colon.
        EXPECT_EQ(outcome.reason_code(), "REMOTE_EXTRACTION_FAILED");
        EXPECT_EQ(outcome.message(), "REMOTE_EXTRACTION_FAILED:ModelServiceKeyMissing");
    }
    for (char const* model : { "glm-ocr", "glm-4-flash", "glm-4.5v" })
        EXPECT_EQ(service.request_count(model), 0u) << model;
}
