/*
 * Runs a preflight, a remote extractor and a pipeline over three files and one link, with all
 * their reporting bound to a stage reporter on a real run state store. The test then reads the
 * store to check the progress, the status text and the log lines, and finally sets the store's
 * stop flag to check the opposite direction, from store to pipeline.
 */
#include "core/logging.h"
#include "pipeline/run_reporting.h"
#include "run/run_state_store.h"
#include "run/stage_reporter.h"
#include "tests/pipeline/pipeline_fakes.h"

#include <gtest/gtest.h>

using namespace tallywick;
using namespace tallywick::pipeline;
using namespace tallywick::pipeline::testing;
using core::Json;

TEST(PipelineRunReporting, ProgressBarStatusAndLogMoveWhileDocumentsAreRead)
{
    // Swallows the process-wide log output during the run; the empty sink set after the extraction
    // takes this one out again.
    core::set_log_sink([](core::LogLevel, std::string const&) { });
    auto store = std::make_shared<run::RunStateStore>();
    // The starting progress of 45 is the base from which the expected steps below are counted.
    store->reset("run-1", "正在识别发票...", run::StoreRunState::Running, 45);
    auto reporter = std::make_shared<run::StageReporter>(store, run::StageReporter::Hooks {});
    std::vector<int> seen_progress;
    store->set_state_sink([&](Json const& state) { seen_progress.push_back(state["progress"].get<int>()); });
    auto reporting = bind_to_stage_reporter(reporter, [](Json const&) { return std::string("URL-candidate-abc"); });

    FakeLocalReader reader;
    // Only this file resolves locally. The other two have no entry, so the reader answers
    // NeedsRemote and they go on to the fake service, which resolves them by default.
    reader.behaviour["/s/local.pdf"] = LocalBehaviour::Resolve;
    FakeModelService service;
    // Preflight and remote extractor must be given the same store, since it is what they share
    // besides the candidates.
    auto side_store = std::make_shared<PreparedInputStore>();
    CandidatePreflight preflight({ .reader = &reader,
                                     .side_store = side_store,
                                     .recovery_client_factory
                                     = make_unavailable_url_recovery_client_factory(reporting.recovery_notice),
                                     .run_log = reporting.run_log },
        {});
    SharedRuntimeRemoteExtractor remote({ .side_store = side_store, .worker_factory = fake_worker_factory(service) });
    ExtractionPipeline pipeline(preflight, remote,
        { .stop_requested = reporting.stop_requested, .progress_callback = reporting.progress });

    std::vector<DocumentCandidate> candidates;
    for (std::string path : { "/s/local.pdf", "/s/a.pdf", "/s/b.pdf" })
        candidates.push_back(CandidatePipeline("").build(file_record(path), static_cast<std::int64_t>(candidates.size())));
    // Takes index 3, following the files' 0 to 2. Its recovery client is the unavailable one, yet
    // the link still counts as a finished document in "4/4".
    candidates.push_back(CandidatePipeline("").build(link_record("https://x.example.com/i"), 3));
    auto outcomes = pipeline.extract(candidates);
    core::set_log_sink({});

    ASSERT_EQ(outcomes.size(), 4u);
    Json state = store->snapshot();
    EXPECT_EQ(state["progress"], 90);
    EXPECT_EQ(state["status_text"], "正在解析发票 (4/4)...");
    // The bar rose document by document: 45, 56, 67, 78, 90.
    std::vector<int> distinct;
    // Drops repeated neighbours, so state changes that leave the progress alone do not matter. The
    // 45 points up to 90 shared by four documents make 11.25 each, cut to whole numbers: 56.25
    // gives 56, 67.5 gives 67, 78.75 gives 78.
    for (int p : seen_progress) {
        if (distinct.empty() || distinct.back() != p)
            distinct.push_back(p);
    }
    EXPECT_EQ(distinct, (std::vector<int> { 45, 56, 67, 78, 90 }));
    std::vector<std::string> lines;
    for (auto const& entry : state["logs"])
        lines.push_back(entry["type"].get<std::string>() + " " + entry["msg"].get<std::string>());
    // Both lines come from the link; the three files add none. The first shows the label returned
    // by the function passed to bind_to_stage_reporter, not the link's address.
    EXPECT_EQ(lines, (std::vector<std::string> { "抓取: 正在启动无头浏览器抓取网页: URL-candidate-abc",
                         "抓取: " + std::string(URL_RECOVERY_UNAVAILABLE_NOTICE) }));

    // The stop flag of the store reaches the pipeline.
    store->update({ .stop_requested = true });
    EXPECT_TRUE(reporting.stop_requested());
    auto stopped = pipeline.extract({ CandidatePipeline("").build(file_record("/s/late.pdf"), 9) });
    EXPECT_EQ(stopped[0].status(), OutcomeStatus::Cancelled);
}
