/*
 * Turns a candidate's prepared input into an extraction outcome by running one fresh worker per
 * call. extract() copies the input out of the side store, builds the request from it and the run's
 * options, and wraps what the worker returns. Missing input or a missing worker throws, while a
 * worker that returns no fields yields a manual-review outcome.
 */
#include "pipeline/remote_candidate_extractor.h"

#include "core/logging.h"

#include <algorithm>

namespace tallywick::pipeline {

namespace {

constexpr std::string_view EXTRACTOR_ALL_ENGINES_FAILED = "EXTRACTOR_ALL_ENGINES_FAILED";

// Closes the worker when the read ends, however it ends.
struct WorkerCloser {
    RemoteDocumentReader* worker;
    ~WorkerCloser()
    {
        // An exception leaving a destructor would end the process, so it stops here.
        try {
            worker->close();
        } catch (...) {
            // Closing a worker is best-effort: the read's result already stands.
            core::log_warning("worker extractor failed to close");
        }
    }
};

}

SharedRuntimeRemoteExtractor::SharedRuntimeRemoteExtractor(Options options)
    : m_options(std::move(options))
{
    if (!m_options.side_store || !m_options.worker_factory)
        throw core::InvalidArgument("SharedRuntimeRemoteExtractor requires a side store and a worker factory");
}

int SharedRuntimeRemoteExtractor::verified_ceiling() const
{
    int ceiling = 1;
    if (m_options.profile_concurrency) {
        auto values = m_options.profile_concurrency();
        if (!values.empty())
            ceiling = *std::max_element(values.begin(), values.end());
    }
    // Profiles of 1 and 4 give 4, cut to 2; a lone 0 is raised to 1.
    return std::clamp(ceiling, 1, 2);
}

RemoteResult SharedRuntimeRemoteExtractor::extract(DocumentCandidate const& candidate)
{
    auto const& document_id = candidate.identity().document_id;
    auto input = m_options.side_store->get(document_id);
    if (!input)
        throw MissingPreparedInput(document_id);

    auto worker = m_options.worker_factory();
    if (!worker)
        throw core::Failure("WorkerExtractorUnavailable", "", "", "worker factory returned no extractor");
    // Declared after the worker, so it is destroyed first and close() runs on a live object, on a
    // throw too.
    WorkerCloser closer { worker.get() };

    RemoteReadRequest request;
    request.base64_images = input->base64_images;
    request.custom_rules = m_options.custom_rules;
    request.document = input->pdf_path;
    // The dates below are set by key, so metadata that is not an object is replaced by an empty
    // one. They go into the request's copy only; the payload later carries the metadata without
    // them.
    request.document_context = input->metadata.is_object() ? input->metadata : core::Json::object();
    request.document_context["search_since_date"] = m_options.since_date;
    request.document_context["search_before_date"] = m_options.before_date;

    auto fields = worker->extract_remote_only(request);
    if (!fields) {
        return ExtractionOutcome(ExtractionOutcome::Values {
            .candidate = candidate,
            .status = OutcomeStatus::ManualReview,
            .reason_code = std::string(EXTRACTOR_ALL_ENGINES_FAILED),
            .message = std::string(EXTRACTOR_ALL_ENGINES_FAILED),
            .artifact_path = input->pdf_path,
        });
    }
    ExtractionPayload payload;
    payload.pdf_path = input->pdf_path;
    payload.metadata = input->metadata;
    payload.info_json = std::move(*fields);
    // Both traces are read before the return, while the worker is still open.
    payload.extraction_trace = worker->last_extraction_trace();
    payload.extraction_timing = worker->last_timing_trace();
    return ExtractionOutcome::resolved(candidate, payload);
}

}
