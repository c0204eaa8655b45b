#pragma once

#include "core/json.h"
#include "pipeline/document_candidate.h"
#include "pipeline/extraction_outcome.h"

#include <variant>

namespace tallywick::pipeline {

// What a preflight answers for one candidate: nothing (read the candidate itself
// remotely), a terminal outcome, a request to read a replacement remotely, or a
// resolved payload.
using PreflightResult = std::variant<std::monostate, ExtractionOutcome, RemoteExtractionRequest, core::Json>;

// The extraction pipeline's local side: the serial gate in front of remote reading.
class CandidateLocalParser {
public:
    virtual ~CandidateLocalParser() = default;

    // May raise; the pipeline turns a failure into the candidate's outcome.
    virtual PreflightResult preflight(DocumentCandidate const& candidate) = 0;

    // A link candidate resolved: later links of its provider group are duplicates.
    virtual void register_provider_group_success(DocumentCandidate const&) { }

    // Whether release_current_run_candidate is offered (needed for retries).
    virtual bool supports_release() const { return false; }
    // Forgets the candidate's registration in this run; false when this parser did
    // not register it (then nothing changes).
    virtual bool release_current_run_candidate(DocumentCandidate const&) { return false; }
};

}
