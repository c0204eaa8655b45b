#include "archive/archive_service.h"

#include "core/failure.h"
#include "pipeline/candidate_pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallywick::archive;
using tallywick::core::Json;
using tallywick::pipeline::CandidatePipeline;
using tallywick::pipeline::DocumentCandidate;
using tallywick::pipeline::ExtractionOutcome;
using tallywick::pipeline::OutcomeStatus;

namespace {

DocumentCandidate candidate(std::string const& name, std::int64_t sequence)
{
    return CandidatePipeline("").build(
        Json { { "filepath", "/staging/" + name }, { "email_id", "7" }, { "filename", name } }, sequence);
}

ExtractionOutcome resolved(std::string const& name, std::int64_t sequence, std::string number = {})
{
    Json payload { { "pdf_path", "/staging/" + name }, { "info_json", Json { { "InvoiceNumber", number } } } };
    return ExtractionOutcome::resolved(candidate(name, sequence), payload);
}

ExtractionOutcome with_status(std::string const& name, std::int64_t sequence, OutcomeStatus status)
{
    ExtractionOutcome::Values values { candidate(name, sequence) };
    values.status = status;
    values.reason_code = "R";
    values.artifact_path = "/staging/" + name;
    return ExtractionOutcome(std::move(values));
}

// An archive operation that answers per file name and records what it was given.
struct ScriptedOperation {
    std::map<std::string, ArchiveDecision> decisions;
    std::set<std::string> failing;
    std::vector<std::string> calls;

    ArchiveService::Operation bind()
    {
        return [this](ExtractionOutcome const& outcome, Json const*, std::string const&, std::filesystem::path const&) {
            std::string name = outcome.candidate().source_filename();
            calls.push_back(name);
            if (failing.contains(name))
                throw std::runtime_error("disk full");
            auto found = decisions.find(name);
            return found != decisions.end() ? found->second : ArchiveDecision::archived("/save/" + name);
        };
    }
};

ArchiveService::Options by_number(ScriptedOperation& operation, std::vector<std::string> existing = {})
{
    ArchiveService::Options options;
    options.archive_operation = operation.bind();
    options.dedupe_key = [](ExtractionOutcome const&, Json const& payload) {
        return payload["info_json"].value("InvoiceNumber", std::string());
    };
    options.existing_dedupe_keys = std::move(existing);
    return options;
}

}

TEST(ArchiveService, FilesEachIdentityOnceAcrossBatchesInSequenceOrder)
{
    ScriptedOperation operation;
    std::vector<ArchiveEvent> events;
    auto options = by_number(operation);
    options.event_sink = [&](ArchiveEvent const& event) {
        events.push_back(event);
        throw std::runtime_error("a failing sink changes nothing");
    };
    ArchiveService service(options);

    auto report = service.archive({ resolved("b.pdf", 2, "N2"), resolved("a.pdf", 1, "N1"), resolved("a.pdf", 1, "N1") }, "/save");
    ASSERT_EQ(report.terminal_count(), 3);
    EXPECT_EQ(report.outcomes[0].outcome.candidate().source_filename(), "a.pdf");
    EXPECT_FALSE(report.outcomes[0].duplicate);
    EXPECT_EQ(report.outcomes[0].archive_path, "/save/a.pdf");
    EXPECT_TRUE(report.outcomes[1].duplicate) << "same identity later in the batch";
    EXPECT_TRUE(report.outcomes[1].archive_path.empty());
    EXPECT_EQ(report.archived_count, 2);
    EXPECT_EQ(report.duplicate_count, 1);
    EXPECT_TRUE(report.can_complete());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].sequence, 1);
    EXPECT_EQ(events[0].status, "resolved");

    // The second call is idempotent: handled identities are duplicates, nothing runs.
    auto again = service.archive({ resolved("a.pdf", 1, "N1"), resolved("b.pdf", 2, "N2") }, "/save");
    EXPECT_EQ(again.duplicate_count, 2);
    EXPECT_EQ(again.archived_count, 0);
    EXPECT_EQ(operation.calls.size(), 2u);
}

TEST(ArchiveService, KeyOnRecordFromEarlierRunsIsNotFiledAgain)
{
    ScriptedOperation operation;
    ArchiveService service(by_number(operation, { "N1" }));
    auto report = service.archive({ resolved("a.pdf", 1, "N1"), resolved("c.pdf", 3, "N1"), resolved("b.pdf", 2, "N2") }, "/save");
    EXPECT_EQ(report.duplicate_count, 2);
    EXPECT_EQ(report.archived_count, 1);
    EXPECT_EQ(operation.calls, std::vector<std::string> { "b.pdf" });
    EXPECT_TRUE(service.has_key_on_record("N2"));
}

TEST(ArchiveService, DecisionsReplaceTheOutcome)
{
    struct Case {
        ArchiveDecision decision;
        OutcomeStatus status;
        char const* reason;
        std::int64_t ArchiveReport::*count;
    };
    Case const cases[] = {
        { { "/save/待人工复核/x.pdf", ArchiveStatus::ManualReview, "" }, OutcomeStatus::ManualReview,
            "ARCHIVE_MANUAL_REVIEW", &ArchiveReport::manual_count },
        { { "/save/待人工复核/x.pdf", ArchiveStatus::ManualReview, "TIER3_MANUAL_REVIEW" }, OutcomeStatus::ManualReview,
            "TIER3_MANUAL_REVIEW", &ArchiveReport::manual_count },
        { { "/save/_audit_retention/model_rejected/x.pdf", ArchiveStatus::Retained, "" }, OutcomeStatus::Retained,
            "ARCHIVE_RETAINED", &ArchiveReport::retained_count },
        { { "/save/_audit_retention/archive_failures/x.pdf", ArchiveStatus::Unresolved, "ARCHIVE_STAGE_FAILED" },
            OutcomeStatus::Unresolved, "ARCHIVE_STAGE_FAILED", &ArchiveReport::unresolved_count },
    };
    for (auto const& c : cases) {
        ScriptedOperation operation;
        operation.decisions["x.pdf"] = c.decision;
        ArchiveService service(by_number(operation));
        auto report = service.archive({ resolved("x.pdf", 0, "N") }, "/save");
        auto const& recorded = report.outcomes.at(0);
        EXPECT_EQ(recorded.outcome.status(), c.status) << c.reason;
        EXPECT_EQ(recorded.outcome.reason_code(), c.reason);
        EXPECT_EQ(recorded.outcome.message(), c.reason);
        EXPECT_EQ(recorded.outcome.artifact_path(), c.decision.path);
        EXPECT_EQ(recorded.archive_path, c.decision.path);
        EXPECT_TRUE(recorded.outcome.payload().empty()) << "the payload is not carried";
        EXPECT_EQ(report.*c.count, 1) << c.reason;
        EXPECT_EQ(report.can_complete(), c.status != OutcomeStatus::Unresolved);
        EXPECT_FALSE(service.has_key_on_record("N")) << "keys are recorded for filed documents only";
        // An unresolved filing stays open: the same document is tried again later.
        operation.decisions.clear();
        auto later = service.archive({ resolved("x.pdf", 0, "N") }, "/save");
        EXPECT_EQ(later.archived_count, c.status == OutcomeStatus::Unresolved ? 1 : 0) << c.reason;
    }
}

TEST(ArchiveService, FailuresWhileFilingBlockCompletionAndMayBeRetried)
{
    ScriptedOperation operation;
    auto options = by_number(operation);
    int normalizer_calls = 0;
    options.normalizer = [&](ExtractionOutcome const& outcome) -> Json {
        if (normalizer_calls++ == 0)
            throw std::runtime_error("bad fields");
        return outcome.to_legacy_payload();
    };
    ArchiveService service(options);
    auto report = service.archive({ resolved("a.pdf", 1, "N1") }, "/save");
    EXPECT_EQ(report.outcomes[0].outcome.status(), OutcomeStatus::Unresolved);
    EXPECT_EQ(report.outcomes[0].outcome.reason_code(), "ARCHIVE_WRITE_FAILED");
    EXPECT_EQ(report.outcomes[0].outcome.message(), "ARCHIVE_WRITE_FAILED:RuntimeError");
    EXPECT_FALSE(report.can_complete());

    // Not marked as handled: the same document is filed by a later batch.
    auto later = service.archive({ resolved("a.pdf", 1, "N1") }, "/save");
    EXPECT_EQ(later.archived_count, 1);
    EXPECT_EQ(later.duplicate_count, 0);
}

TEST(ArchiveService, KeptAndFailedOutcomesAreCountedByWhatHappened)
{
    ScriptedOperation operation;
    operation.decisions["gone.pdf"] = { "/staging/gone.pdf", ArchiveStatus::Unresolved, "ARCHIVE_SOURCE_MISSING" };
    operation.failing = { "broken.pdf", "quota2.pdf" };
    ArchiveService service(by_number(operation));
    auto report = service.archive({
                                       with_status("kept.pdf", 1, OutcomeStatus::Retained),
                                       with_status("review.pdf", 2, OutcomeStatus::ManualReview),
                                       with_status("gone.pdf", 3, OutcomeStatus::Retained),
                                       with_status("broken.pdf", 4, OutcomeStatus::ManualReview),
                                       with_status("quota.pdf", 5, OutcomeStatus::QuotaExhausted),
                                       with_status("quota2.pdf", 6, OutcomeStatus::QuotaExhausted),
                                       with_status("dup.pdf", 7, OutcomeStatus::Duplicate),
                                   },
        "/save");
    EXPECT_EQ(report.retained_count, 1);
    EXPECT_EQ(report.manual_count, 2) << "a failed keeping step keeps its status";
    // gone (nothing kept), broken (keeping failed), quota and quota2 (failed outcomes).
    EXPECT_EQ(report.unresolved_count, 4);
    EXPECT_EQ(report.duplicate_count, 1);
    EXPECT_EQ(report.outcomes[0].archive_path, "/save/kept.pdf");
    EXPECT_EQ(report.outcomes[2].outcome.status(), OutcomeStatus::Unresolved);
    EXPECT_EQ(report.outcomes[2].outcome.reason_code(), "ARCHIVE_SOURCE_MISSING");
    EXPECT_EQ(report.outcomes[4].archive_path, "/save/quota.pdf");
    EXPECT_EQ(report.outcomes[5].archive_path, "/staging/quota2.pdf") << "its own artifact when keeping failed";
    EXPECT_EQ(report.outcomes[6].outcome.status(), OutcomeStatus::Duplicate);
    EXPECT_EQ(std::count(operation.calls.begin(), operation.calls.end(), "dup.pdf"), 0);

    // A failed outcome is not handled: a later batch may still file the document.
    auto later = service.archive({ resolved("quota.pdf", 5, "NQ") }, "/save");
    EXPECT_EQ(later.archived_count, 1);
}

TEST(ArchiveService, FinalizerRemapsPathsOrBlocksCompletion)
{
    ScriptedOperation operation;
    auto options = by_number(operation);
    bool fail = false;
    options.finalizer = [&](ArchiveReport const&, std::filesystem::path const&) -> std::optional<ArchiveService::PathMapping> {
        if (fail)
            throw std::runtime_error("pairing failed");
        return ArchiveService::PathMapping { { candidate("a.pdf", 1).identity().document_id, "/save/打车/paired.pdf" } };
    };
    ArchiveService service(options);
    auto report = service.archive({ resolved("a.pdf", 1, "N1"), resolved("b.pdf", 2, "N2") }, "/save");
    EXPECT_EQ(report.outcomes[0].archive_path, "/save/打车/paired.pdf");
    EXPECT_EQ(report.outcomes[1].archive_path, "/save/b.pdf");

    fail = true;
    auto failed = service.finalize(report, "/save");
    EXPECT_EQ(failed.unresolved_count, 1);
    EXPECT_FALSE(failed.can_complete());
}

TEST(ArchiveService, RefusesToBeBuiltWithoutAnOperationAndUnknownStatuses)
{
    EXPECT_THROW(ArchiveService(ArchiveService::Options {}), tallywick::core::InvalidArgument);
    try {
        parse_archive_status("filed");
        FAIL();
    } catch (tallywick::core::InvalidArgument const& error) {
        EXPECT_STREQ(error.what(), "Unsupported archive decision status: filed");
    }
    ArchiveService::Options writer_only;
    writer_only.writer = [](ExtractionOutcome const&, std::filesystem::path const& root) { return (root / "w.pdf").string(); };
    auto report = ArchiveService(writer_only).archive({ resolved("a.pdf", 1) }, "/save");
    EXPECT_EQ(report.outcomes[0].archive_path, "/save/w.pdf");
}
