/*
 * Checks how the terminal state of one document is recorded and what is remembered across runs.
 * Two small helpers make a link and a file candidate, which are wrapped in outcomes with a status
 * and a reason; the link rule then rewrites some of those outcomes. The history test drives one
 * in-memory store through several runs in order, so each expected key set builds on the calls
 * before it. Unsupported input is expected to surface as a thrown InvalidArgument.
 */
#include "core/failure.h"
#include "pipeline/candidate_pipeline.h"
#include "pipeline/committed_history.h"
#include "pipeline/extraction_outcome.h"

#include <gtest/gtest.h>

using tallywick::core::Json;
using namespace tallywick::pipeline;

namespace {

// An empty family leaves provider_family out of the record, and that presence or absence is what
// the link rule branches on.
DocumentCandidate link_candidate(std::string const& family)
{
    Json record = {
        { "filepath", "https://inv.example.com/d?id=1" },
        { "is_url", true },
        { "email_id", "7" },
        { "source_url", "https://inv.example.com/d?id=1" },
    };
    if (!family.empty())
        record["provider_family"] = family;
    return CandidatePipeline("").build(record, 0);
}

DocumentCandidate file_candidate()
{
    // The file need not exist for a candidate to be built. Sequence 3 comes back in the trace
    // event of the payload test.
    return CandidatePipeline("").build(Json { { "filepath", "/nonexistent/a.pdf" }, { "email_id", "7" } }, 3);
}

}

TEST(ExtractionOutcome, StatusTextsRoundTripAndUnknownIsRefused)
{
    std::vector<std::string> texts = { "resolved", "retained", "manual_review", "duplicate", "unresolved",
        "cancelled", "timeout", "auth_failed", "quota_exhausted" };
    for (auto const& text : texts)
        EXPECT_EQ(outcome_status_text(parse_outcome_status(text)), text);
    try {
        parse_outcome_status("done");
        // Reached only if the parse returns. FAIL() records a fatal failure and returns from the
        // test rather than throwing, so the catch below cannot swallow it.
        FAIL() << "unknown status accepted";
    } catch (tallywick::core::InvalidArgument const& error) {
        EXPECT_STREQ(error.what(), "Unsupported extraction terminal status: done");
    }
}

TEST(ExtractionOutcome, PayloadIsFrozenAndThawedCopiesAreIndependent)
{
    ExtractionPayload payload;
    payload.pdf_path = "/tmp/a.pdf";
    payload.info_json = { { "InvoiceNumber", "123" } };
    auto outcome = ExtractionOutcome::resolved(file_candidate(), payload);
    Json thawed = outcome.to_legacy_payload();
    // Edits the thawed copy only. If it shared storage with the outcome, the next check would read
    // "changed" in place of "123".
    thawed["info_json"]["InvoiceNumber"] = "changed";
    EXPECT_EQ(outcome.payload_info_json()["InvoiceNumber"], "123");
    EXPECT_EQ(outcome.payload_pdf_path(), "/tmp/a.pdf");
    EXPECT_EQ(outcome.trace_context(), outcome.candidate().trace_context());
    EXPECT_EQ(outcome.trace_event()["sequence"], 3);
    EXPECT_EQ(outcome.trace_event()["status"], "resolved");
}

TEST(ExtractionOutcome, LinkTerminalRuleTable)
{
    struct Case {
        std::string family;
        OutcomeStatus in;
        std::string reason;
        OutcomeStatus expected;
        std::string expected_reason;
    };
    // Rows with a provider family turn ManualReview, Retained and QuotaExhausted into Unresolved;
    // rows without one turn ManualReview and Unresolved into Retained. Duplicate and Cancelled
    // pass through. A given reason is kept, while an empty one becomes URL_DOWNSTREAM_FAILED when
    // the status is rewritten.
    Case cases[] = {
        { "baiwang", OutcomeStatus::ManualReview, "EXTRACTOR_ALL_ENGINES_FAILED", OutcomeStatus::Unresolved,
            "EXTRACTOR_ALL_ENGINES_FAILED" },
        { "", OutcomeStatus::ManualReview, "EXTRACTOR_ALL_ENGINES_FAILED", OutcomeStatus::Retained,
            "EXTRACTOR_ALL_ENGINES_FAILED" },
        { "", OutcomeStatus::Unresolved, "", OutcomeStatus::Retained, "URL_DOWNSTREAM_FAILED" },
        { "baiwang", OutcomeStatus::Retained, "LOCAL_PREFLIGHT_FAILED", OutcomeStatus::Unresolved,
            "LOCAL_PREFLIGHT_FAILED" },
        { "baiwang", OutcomeStatus::QuotaExhausted, "REMOTE_QUOTA_EXHAUSTED", OutcomeStatus::Unresolved,
            "REMOTE_QUOTA_EXHAUSTED" },
        { "baiwang", OutcomeStatus::Duplicate, "CURRENT_RUN_DUPLICATE_SKIP", OutcomeStatus::Duplicate,
            "CURRENT_RUN_DUPLICATE_SKIP" },
        { "", OutcomeStatus::Cancelled, "STOP_REQUESTED", OutcomeStatus::Cancelled, "STOP_REQUESTED" },
    };
    for (auto const& c : cases) {
        auto candidate = link_candidate(c.family);
        ExtractionOutcome outcome({ .candidate = candidate, .status = c.in, .reason_code = c.reason });
        auto ruled = apply_link_terminal_rule(outcome);
        SCOPED_TRACE(c.family + "/" + std::string(outcome_status_text(c.in)));
        EXPECT_EQ(ruled.status(), c.expected);
        EXPECT_EQ(ruled.reason_code(), c.expected_reason);
        // A rewritten outcome repeats its reason code as the message and takes the candidate's
        // source path as its artifact. Neither is checked for an outcome left alone.
        if (c.expected != c.in) {
            EXPECT_EQ(ruled.message(), c.expected_reason);
            EXPECT_EQ(ruled.artifact_path(), candidate.source_path());
        }
    }
    // File outcomes are never changed by the rule.
    ExtractionOutcome file_outcome({ .candidate = file_candidate(), .status = OutcomeStatus::ManualReview });
    EXPECT_EQ(apply_link_terminal_rule(file_outcome).status(), OutcomeStatus::ManualReview);
    EXPECT_EQ(apply_link_terminal_rule(file_outcome).reason_code(), "");
}

TEST(CommittedHistory, CommittedKeysOutliveRunsThatNeverComplete)
{
    InMemoryCommittedHistory history;
    OutputRunInfo run { .run_id = "r1", .save_path = "/s" };
    EXPECT_TRUE(history.load_committed_history().empty());
    EXPECT_FALSE(history.load_run_state().has_value());

    history.mark_running(run);
    // Four entries yield two keys: " b " is trimmed and falls together with "b", and the empty
    // entry is dropped. Records are an object keyed by business key, hence the count of 1.
    auto state = history.commit(run, { " b ", "a", "", "b" }, Json { { "1_2::invoice", Json::object() } });
    EXPECT_EQ(state.status, OutputRunStatus::Completed);
    EXPECT_EQ(state.history_count, 2);
    EXPECT_EQ(state.business_record_count, 1);
    EXPECT_EQ(history.load_committed_history(), (std::set<std::string> { "a", "b" }));

    // Only completed runs write the history, so a run that starts and never
    // completes, or fails, leaves the keys of the earlier ones in force.
    history.mark_running({ .run_id = "r2" });
    EXPECT_EQ(history.load_committed_history(), (std::set<std::string> { "a", "b" }));
    history.mark_failed({ .run_id = "r2" }, PROCESSING_PIPELINE_INCOMPLETE_REASON);
    EXPECT_EQ(history.load_run_state()->failure_reason, "processing_pipeline_incomplete");
    EXPECT_EQ(history.load_committed_history(), (std::set<std::string> { "a", "b" }));
    // Filing a single document puts both its keys in force and adds a second business record
    // without a commit, even though r2 has already been marked failed.
    history.record_filed({ .run_id = "r2" }, FiledDocument { "doc-c", { "doc-c", "att:c" }, "3_4::invoice",
        Json { { "file", "c.pdf" } } });
    EXPECT_EQ(history.load_committed_history(), (std::set<std::string> { "a", "att:c", "b", "doc-c" }));
    EXPECT_EQ(history.load_business_records().size(), 2u);
    // A commit merges: d joins the four keys already stored, and an empty record object removes
    // nothing.
    history.commit({ .run_id = "r3" }, { "d" }, Json::object());
    EXPECT_EQ(history.load_committed_history(), (std::set<std::string> { "a", "att:c", "b", "d", "doc-c" }));
    EXPECT_EQ(history.load_business_records().size(), 2u) << "nothing stored is dropped";
    // Business records must be a JSON object, so an array is refused even when there are no keys
    // to store.
    EXPECT_THROW(history.commit(run, {}, Json::array()), tallywick::core::InvalidArgument);
}

TEST(CommittedHistory, WorkingHistoryChecksAndForgets)
{
    // Empty keys are dropped from the seed as well as from add, so an empty identifier is not
    // taken for one already seen.
    WorkingHistory working({ "att:1", "" });
    EXPECT_TRUE(working.contains("att:1"));
    EXPECT_FALSE(working.contains(""));
    working.add("");
    working.add("doc");
    EXPECT_EQ(working.keys(), (std::vector<std::string> { "att:1", "doc" }));
    working.remove("att:1");
    EXPECT_FALSE(working.contains("att:1"));
}
