#pragma once

#include "core/json.h"
#include "pipeline/document_candidate.h"
#include "pipeline/document_reader.h"
#include "pipeline/extraction_outcome.h"
#include "pipeline/prepared_input_store.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tallywick::pipeline {

// An outcome, or a bare payload that the pipeline records as "resolved".
using RemoteResult = std::variant<ExtractionOutcome, core::Json>;

// The pipeline's remote side: reads one candidate through the model service. Called
// from the pipeline's extraction threads, one candidate per call.
class RemoteCandidateExtractor {
public:
    virtual ~RemoteCandidateExtractor() = default;
    // May raise; the pipeline maps the failure (typed model failures only become
    // quota, auth or timeout outcomes).
    virtual RemoteResult extract(DocumentCandidate const& candidate) = 0;
};

// Reads a candidate from what the preflight prepared, through a fresh worker
// extractor over the run's shared model runtime.
class SharedRuntimeRemoteExtractor final : public RemoteCandidateExtractor {
public:
    // The factory is called from the extraction threads, once per read, and must be
    // safe to call concurrently; each worker it makes is used by one thread only.
    struct Options {
        std::shared_ptr<PreparedInputStore> side_store;   // required
        RemoteDocumentReaderFactory worker_factory;       // required
        std::string custom_rules;
        std::string since_date;  // the run's first day, empty when absent
        std::string before_date; // the day after the last, empty when absent
        // max_concurrency of each of the runtime's model profiles.
        std::function<std::vector<int>()> profile_concurrency;
    };

    explicit SharedRuntimeRemoteExtractor(Options options);

    RemoteResult extract(DocumentCandidate const& candidate) override;

    // The largest profile concurrency (1 without profiles), within 1..2.
    int verified_ceiling() const;

private:
    Options m_options;
};

// The prepared input of a document is missing from the side store.
class MissingPreparedInput : public core::Failure {
public:
    explicit MissingPreparedInput(std::string const& document_id)
        : core::Failure("MissingPreparedInput", "", "", "no prepared remote input for document " + document_id)
    {
    }
};

}
