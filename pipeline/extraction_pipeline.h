#pragma once

#include "core/failure.h"
#include "pipeline/candidate_local_parser.h"
#include "pipeline/extraction_progress.h"
#include "pipeline/remote_candidate_extractor.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::pipeline {

// Turns a run's candidates into exactly one terminal outcome each: the serial
// preflight on the calling thread, then remote reads on at most two "invoice-extract"
// threads (fewer when the model service's ceiling is lower). A quota or
// authentication failure stops all further remote work of the call and is given to
// every candidate still waiting. Extraction threads only read documents; outcomes,
// progress and trace events are produced on the calling thread.
class ExtractionPipeline {
public:
    struct Options {
        int max_workers { 2 };
        // The model service's current ceiling, asked again at every slot filling;
        // absent: 2.
        std::function<int()> verified_ceiling;
        // The run's stop flag; called from extraction threads too, so it must read an
        // atomic flag.
        std::function<bool()> stop_requested;
        ProgressCallback progress_callback;
        // {document_id, sequence, status, reason_code} of every recorded outcome.
        std::function<void(core::Json const& event)> trace_sink;
    };

    ExtractionPipeline(CandidateLocalParser& local_parser, RemoteCandidateExtractor& remote_extractor, Options options);

    // One outcome per candidate, in (sequence, input position) order. Never raises for
    // anything the preflight, the remote reads, thread start-up or a callback do.
    // Progress runs from offset to max(offset + count, total).
    std::vector<ExtractionOutcome> extract(std::vector<DocumentCandidate> const& candidates,
        std::int64_t progress_offset = 0, std::optional<std::int64_t> progress_total = std::nullopt,
        bool emit_progress = true);

    // One candidate, on the calling thread, without progress events (the deferred link
    // recovery's path). A resolved link registers its provider group as done.
    ExtractionOutcome resolve_one(DocumentCandidate const& candidate);

    // Releases each candidate's registration of this run and resolves it again, in the
    // given order. Throws ExtractionPipelineError when the preflight offers no release,
    // or for a candidate this run did not register.
    std::vector<ExtractionOutcome> retry_current_run_failures(std::vector<DocumentCandidate> const& candidates);

    // The number of extraction threads for the next slot: min(requested, ceiling, 2), at least 1.
    int worker_count() const;

private:
    class Run;

    bool stop_requested() const;

    CandidateLocalParser& m_local_parser;
    RemoteCandidateExtractor& m_remote_extractor;
    Options m_options;
};

// A misuse of the pipeline by its caller.
class ExtractionPipelineError : public core::Failure {
public:
    explicit ExtractionPipelineError(std::string text)
        : core::Failure("ExtractionPipelineError", "", "", std::move(text))
    {
    }
};

// The failure mapping: a failure raised by preflight or a remote read, as an outcome
// of the candidate. Only RemoteServiceFailure is ever quota (402), auth (401/403) or
// timeout; everything else is "unresolved" REMOTE_EXTRACTION_FAILED, message
// "{reason}:{failure type name}". With `preflight_of_link` the outcome is instead
// "unresolved" URL_PREFLIGHT_FAILED through the link terminal rule.
ExtractionOutcome outcome_for_failure(DocumentCandidate const& candidate, std::exception_ptr const& failure,
    bool preflight_of_link = false);

// The shared coercion of a preflight or remote result: an outcome for another
// document becomes "unresolved" OUTCOME_IDENTITY_MISMATCH, a payload "resolved"; the
// link terminal rule is applied.
ExtractionOutcome coerce_result(DocumentCandidate const& candidate, ExtractionOutcome const& outcome);
ExtractionOutcome coerce_result(DocumentCandidate const& candidate, core::Json payload);

}
