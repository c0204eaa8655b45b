/*
 * Checks the gate a candidate passes before extraction: duplicates and already decided candidates
 * end there, links are recovered, files are probed locally and pages are prepared for the rest.
 * preflight() answers with monostate when the candidate may go on, an ExtractionOutcome when it
 * ends, or a RemoteExtractionRequest when a recovered file takes the link's place. The fixture
 * supplies a fake reader, a shared store of prepared inputs and a run log, in which the tests look
 * for side effects. A passing candidate is registered, so the order of calls matters.
 */
#include "core/logging.h"
#include "tests/pipeline/pipeline_fakes.h"

#include <gtest/gtest.h>

using namespace tallywick::pipeline;
using namespace tallywick::pipeline::testing;
using tallywick::core::Json;

namespace {

struct LogLine {
    std::string type, message, color;
};

class PreflightFixture : public ::testing::Test {
protected:
    // Builds a preflight around the fixture's fakes. It holds a raw pointer to reader and
    // callbacks that capture the fixture, so it must not outlive the test. Without a factory, link
    // recovery is unavailable.
    std::unique_ptr<CandidatePreflight> make(std::set<std::string> committed = {},
        UrlRecoveryClientFactory factory = {})
    {
        if (!factory) {
            // The notice goes into the same run_log as the preflight's own lines, so a test sees
            // both in the order they came. It has an empty color, as the callback receives only
            // the text.
            factory = make_unavailable_url_recovery_client_factory(
                [this](std::string const& notice) { run_log.push_back({ "抓取:", notice, "" }); });
        }
        CandidatePreflight::Dependencies deps;
        deps.reader = &reader;
        deps.side_store = side_store;
        deps.recovery_client_factory = std::move(factory);
        deps.run_log.append = [this](std::string_view type, std::string_view message, std::string_view color) {
            run_log.push_back({ std::string(type), std::string(message), std::string(color) });
        };
        // A fixed label whatever the record, so a test can compare the whole message.
        deps.run_log.link_label = [](Json const&) { return std::string("URL-candidate-0123456789ab"); };
        return std::make_unique<CandidatePreflight>(std::move(deps), std::move(committed));
    }

    // Uses the real pipeline, so the ids and history keys here are formed just as for collected
    // mail.
    DocumentCandidate candidate(Json const& record, std::int64_t sequence = 0)
    {
        return CandidatePipeline("").build(record, sequence);
    }

    FakeLocalReader reader;
    std::shared_ptr<PreparedInputStore> side_store = std::make_shared<PreparedInputStore>();
    std::vector<LogLine> run_log;
};

// Throws if the candidate was passed on instead of ended, so that a wrong result fails the test
// with a message.
ExtractionOutcome as_outcome(PreflightResult const& result)
{
    if (auto const* outcome = std::get_if<ExtractionOutcome>(&result))
        return *outcome;
    throw std::runtime_error("preflight gave no outcome");
}

}

TEST_F(PreflightFixture, DuplicatesOfThisRunAndOfCommittedHistoryAreSkippedBeforeAnyWork)
{
    auto first = candidate(file_record("/s/a.pdf"), 0);
    auto again = candidate(file_record("/s/a.pdf"), 1);
    auto committed = candidate(file_record("/s/old.pdf"), 2);
    // The key is taken from the candidate itself, so the history is sure to match it.
    auto preflight = make({ committed.compatibility_history_key() });

    EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight->preflight(first)));
    auto duplicate = as_outcome(preflight->preflight(again));
    EXPECT_EQ(duplicate.status(), OutcomeStatus::Duplicate);
    EXPECT_EQ(duplicate.reason_code(), "CURRENT_RUN_DUPLICATE_SKIP");
    auto historic = as_outcome(preflight->preflight(committed));
    EXPECT_EQ(historic.status(), OutcomeStatus::Duplicate);
    EXPECT_EQ(historic.reason_code(), "HISTORY_DUPLICATE_SKIP");
    EXPECT_EQ(historic.artifact_path(), "/s/old.pdf");
    // Only the first document got as far as the reader; both duplicates ended before it.
    EXPECT_EQ(reader.probed_paths(), std::vector<std::string> { "/s/a.pdf" });

    // A duplicate was never registered: releasing it answers false and changes nothing.
    EXPECT_FALSE(preflight->release_current_run_candidate(committed));
    EXPECT_EQ(side_store->size(), 1u);
    // The registered one is forgotten, its prepared input dropped, and can run again.
    EXPECT_TRUE(preflight->release_current_run_candidate(first));
    EXPECT_EQ(side_store->size(), 0u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight->preflight(again)));
}

TEST_F(PreflightFixture, CandidateDecisionsKeepDocumentsOutButStillEnterTheHistory)
{
    struct Case {
        std::string action;
        std::string record_reason;
        OutcomeStatus status;
        std::string reason;
    };
    // retain_only and manual_review take the record's reason code, or a default when it has none.
    // skip reports PREFILTER_SKIP whatever the record says, and its status is Duplicate.
    Case cases[] = {
        { "retain_only", "", OutcomeStatus::Retained, "P0_B_RETENTION" },
        { "retain_only", "P0_B_NOISE_SENDER", OutcomeStatus::Retained, "P0_B_NOISE_SENDER" },
        { "manual_review", "", OutcomeStatus::ManualReview, "P0_C_MANUAL_REVIEW" },
        { "manual_review", "MALFORMED_DOCUMENT_CANDIDATE", OutcomeStatus::ManualReview, "MALFORMED_DOCUMENT_CANDIDATE" },
        { "skip", "P0_SKIP_REASON", OutcomeStatus::Duplicate, "PREFILTER_SKIP" },
    };
    auto preflight = make();
    int n = 0;
    for (auto const& c : cases) {
        // Every row gets its own path; a repeated one could end as a duplicate of this run instead
        // of by its action.
        Json record = file_record("/s/decided_" + std::to_string(n) + ".pdf");
        record["candidate_action"] = c.action;
        if (!c.record_reason.empty())
            record["prefilter_reason_code"] = c.record_reason;
        auto cand = candidate(record, n++);
        auto outcome = as_outcome(preflight->preflight(cand));
        SCOPED_TRACE(c.action + "/" + c.record_reason);
        EXPECT_EQ(outcome.status(), c.status);
        EXPECT_EQ(outcome.reason_code(), c.reason);
        EXPECT_EQ(outcome.message(), c.reason);
        // The document id must be in the working history although the candidate ended without any
        // extraction.
        auto keys = preflight->working_history_keys();
        EXPECT_NE(std::find(keys.begin(), keys.end(), cand.identity().document_id), keys.end());
    }
    EXPECT_TRUE(reader.probed_paths().empty());
}

TEST_F(PreflightFixture, LocalProbeResultsAndPagePreparation)
{
    // Paths not listed here, such as /s/remote.pdf below, get the fake's default behaviour and are
    // passed on.
    reader.behaviour = {
        { "/s/local.pdf", LocalBehaviour::Resolve },
        { "/s/tiny.pdf", LocalBehaviour::Invalid },
        { "/s/scan.pdf", LocalBehaviour::NoImage },
        { "/s/broken.pdf", LocalBehaviour::Throw },
    };
    auto preflight = make();

    auto local = as_outcome(preflight->preflight(candidate(file_record("/s/local.pdf"), 0)));
    EXPECT_EQ(local.status(), OutcomeStatus::Resolved);
    EXPECT_EQ(local.payload_pdf_path(), "/s/local.pdf");
    EXPECT_EQ(local.payload_info_json()["InvoiceNumber"], "local");
    EXPECT_EQ(local.payload()["extraction_trace"]["engine"], "local_standard_einvoice_pdf");
    // The timing is an empty object, so a missing or null value would fail here.
    EXPECT_EQ(local.payload()["extraction_timing"], Json::object());
    EXPECT_EQ(local.payload_metadata()["filepath"], "/s/local.pdf");

    auto tiny = as_outcome(preflight->preflight(candidate(file_record("/s/tiny.pdf"), 1)));
    EXPECT_EQ(tiny.status(), OutcomeStatus::Retained);
    EXPECT_EQ(tiny.reason_code(), "LOCAL_SOURCE_TOO_SMALL");

    // Both this file and the tiny one end as Retained; only the reason tells a source that is too
    // small from a failed page conversion.
    auto scan = as_outcome(preflight->preflight(candidate(file_record("/s/scan.pdf"), 2)));
    EXPECT_EQ(scan.status(), OutcomeStatus::Retained);
    EXPECT_EQ(scan.reason_code(), "PDF_TO_IMAGE_FAILED");

    // A file's probe failure goes to the pipeline.
    EXPECT_THROW(preflight->preflight(candidate(file_record("/s/broken.pdf"), 3)), tallywick::core::Failure);

    auto remote = candidate(file_record("/s/remote.pdf"), 4);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(preflight->preflight(remote)));
    // monostate itself carries no data: the prepared pages lie in the side store under the
    // document id, where the next step can fetch them.
    auto prepared = side_store->get(remote.identity().document_id);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->pdf_path, "/s/remote.pdf");
    EXPECT_EQ(prepared->base64_images, std::vector<std::string> { "aW1hZ2U=" });
}

TEST_F(PreflightFixture, LinkEndsWithTheInterimWorkerFailureAndAVisibleLogLine)
{
    std::vector<std::string> diagnostic;
    tallywick::core::set_log_sink([&](tallywick::core::LogLevel, std::string const& line) { diagnostic.push_back(line); });
    auto preflight = make();
    auto generic = as_outcome(preflight->preflight(candidate(link_record("https://shop.example.com/inv?id=1"), 0)));
    auto provider = as_outcome(preflight->preflight(candidate(link_record("https://fp.example.cn/d?k=2", "baiwang"), 1)));
    // The sink is global and refers to a local vector, so it is reset before the assertions, as a
    // failed ASSERT would leave the test early.
    tallywick::core::set_log_sink({});

    // The same worker failure ends by kind of link: a generic one is retained, one with a provider
    // family stays unresolved.
    EXPECT_EQ(generic.status(), OutcomeStatus::Retained);
    EXPECT_EQ(generic.reason_code(), "URL_RECOVERY_WORKER_FAILED");
    EXPECT_EQ(generic.artifact_path(), "https://shop.example.com/inv?id=1");
    EXPECT_EQ(provider.status(), OutcomeStatus::Unresolved);
    EXPECT_EQ(provider.reason_code(), "URL_RECOVERY_WORKER_FAILED");

    // Two links give four lines; the first two are the start line and the notice for the generic
    // link.
    ASSERT_EQ(run_log.size(), 4u);
    EXPECT_EQ(run_log[0].type, "抓取:");
    EXPECT_EQ(run_log[0].message, "正在启动无头浏览器抓取网页: URL-candidate-0123456789ab");
    EXPECT_EQ(run_log[0].color, "text-blue-400");
    EXPECT_EQ(run_log[1].message, std::string(URL_RECOVERY_UNAVAILABLE_NOTICE));
    ASSERT_FALSE(diagnostic.empty());
    EXPECT_NE(diagnostic[0].find("link recovery is not available in this build"), std::string::npos);
    // The link itself never reaches a log line.
    for (auto const& line : diagnostic)
        EXPECT_EQ(line.find("shop.example.com"), std::string::npos) << line;
    EXPECT_TRUE(reader.probed_paths().empty());
}

TEST_F(PreflightFixture, RecoveredLinkIsReadFromItsFileAndItsGroupIsDoneAfterSuccess)
{
    // The factory may make several clients, so the count is kept outside them and covers both
    // links.
    std::atomic<int> recoveries { 0 };
    auto preflight = make({}, [&]() -> std::unique_ptr<UrlRecoveryClient> {
        return std::make_unique<DownloadingRecoveryClient>("/staging/u", &recoveries);
    });
    Json first_record = link_record("https://fp.example.cn/d?k=1", "baiwang");
    Json second_record = link_record("https://fp.example.cn/d?k=2", "baiwang");
    // The URLs differ, so only the shared group key can tie the second link to the first.
    second_record["provider_group_key"] = first_record["provider_group_key"];
    auto first = candidate(first_record, 5);
    auto result = preflight->preflight(first);
    // The pointer looks into result, which therefore has to stay alive while the request is used.
    auto* request = std::get_if<RemoteExtractionRequest>(&result);
    ASSERT_NE(request, nullptr);
    // The identity is still that of the link, while filepath now names the downloaded file. Its
    // sequence 5 shows in recovered_url_5.pdf.
    EXPECT_EQ(request->candidate.identity(), first.identity());
    EXPECT_EQ(request->candidate.metadata()["filepath"], "/staging/u/recovered_url_5.pdf");
    EXPECT_EQ(request->candidate.metadata()["provider_recovered_fields"]["invoice_number"], "123");
    EXPECT_EQ(reader.probed_paths(), std::vector<std::string> { "/staging/u/recovered_url_5.pdf" });
    // The prepared input is filed under the link's own id, although it was read from the recovered
    // file.
    EXPECT_EQ(side_store->get(first.identity().document_id)->pdf_path, "/staging/u/recovered_url_5.pdf");

    // Reports success for the group, after which the second link ends before any recovery; the
    // count below stays at 1.
    preflight->register_provider_group_success(request->candidate);
    auto second = as_outcome(preflight->preflight(candidate(second_record, 6)));
    EXPECT_EQ(second.status(), OutcomeStatus::Duplicate);
    EXPECT_EQ(second.reason_code(), "PROVIDER_GROUP_ALREADY_PROCESSED");
    EXPECT_EQ(recoveries.load(), 1);
}

// An empty list and an exception must come to the same end. A link's failure is turned into an
// outcome here, whereas a failing file probe throws out of preflight().
TEST_F(PreflightFixture, LinkRecoveryThatYieldsNothingFollowsTheLinkRule)
{
    struct EmptyClient final : UrlRecoveryClient {
        std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const&) override { return {}; }
    };
    struct ThrowingClient final : UrlRecoveryClient {
        std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const&) override
        {
            // This is a standard exception and not a core::Failure, so the preflight has to catch
            // more than the program's own type.
            throw std::filesystem::filesystem_error("cannot create job folder", std::make_error_code(std::errc::no_space_on_device));
        }
    };
    for (bool throwing : { false, true }) {
        run_log.clear();
        // A new preflight for each round, because both use the same links and the first round
        // could have left them registered.
        auto preflight = make({}, [throwing]() -> std::unique_ptr<UrlRecoveryClient> {
            if (throwing)
                return std::make_unique<ThrowingClient>();
            return std::make_unique<EmptyClient>();
        });
        auto generic = as_outcome(preflight->preflight(candidate(link_record("https://a.example.com/x"), 0)));
        auto provider = as_outcome(preflight->preflight(candidate(link_record("https://b.example.com/y", "baiwang"), 1)));
        SCOPED_TRACE(throwing ? "client raised" : "client returned nothing");
        EXPECT_EQ(generic.status(), OutcomeStatus::Retained);
        EXPECT_EQ(generic.reason_code(), "URL_DOWNLOAD_FAILED");
        EXPECT_EQ(provider.status(), OutcomeStatus::Unresolved);
        EXPECT_EQ(provider.reason_code(), "URL_DOWNLOAD_FAILED");
    }
}

TEST_F(PreflightFixture, ConcurrentCallersRegisterEachDocumentOnce)
{
    // The deferred link recovery calls the preflight from many threads at once.
    auto preflight = make();
    std::vector<DocumentCandidate> documents;
    for (int i = 0; i < 12; ++i)
        documents.push_back(candidate(file_record("/s/c" + std::to_string(i) + ".pdf"), i));
    // 8 threads x 12 documents make 96 calls. Each document may pass once, which gives 12, and the
    // other 7 callers find a duplicate: 12 x 7 = 84.
    std::atomic<int> passed { 0 }, duplicates { 0 };
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        callers.emplace_back([&, t] {
            for (std::size_t i = 0; i < documents.size(); ++i) {
                // Each thread starts at its own offset, so different documents are registered at
                // the same time; the modulus still leads it through all 12.
                auto const& doc = documents[(i + t) % documents.size()];
                auto result = preflight->preflight(doc);
                if (std::holds_alternative<std::monostate>(result))
                    ++passed;
                else if (std::get<ExtractionOutcome>(result).reason_code() == "CURRENT_RUN_DUPLICATE_SKIP")
                    ++duplicates;
            }
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(passed.load(), 12);
    EXPECT_EQ(duplicates.load(), 12 * 7);
    // One prepared input per document, so no duplicate caller added or removed an entry.
    EXPECT_EQ(side_store->size(), 12u);
    EXPECT_EQ(preflight->working_history_keys().size(), 24u); // an id and a key per document
}
