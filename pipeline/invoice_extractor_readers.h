#pragma once

#include "core/failure.h"
#include "extract/glm_runtime.h"
#include "extract/invoice_extractor.h"
#include "pipeline/document_reader.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The pipeline's document-reading seams bound to the run's invoice extractor.
namespace tallywick::pipeline {

// Probing and page images through the run's own extractor (which holds the probe and
// the company). The extractor must outlive the reader.
class InvoiceExtractorLocalReader final : public LocalDocumentReader {
public:
    explicit InvoiceExtractorLocalReader(extract::InvoiceExtractor& extractor);

    extract::LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
        extract::ProbeContext const& context) override;
    std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& document) override;

private:
    extract::InvoiceExtractor& m_extractor;
};

// A worker extractor of one remote read. The model service's refusal (HTTP 401, 403,
// 402) becomes the pipeline's typed RemoteServiceFailure with that status.
class InvoiceExtractorRemoteReader final : public RemoteDocumentReader {
public:
    explicit InvoiceExtractorRemoteReader(std::unique_ptr<extract::InvoiceExtractor> worker);

    std::optional<core::Json> extract_remote_only(RemoteReadRequest const& request) override;
    core::Json last_extraction_trace() const override;
    core::Json last_timing_trace() const override;
    void close() override;

private:
    std::unique_ptr<extract::InvoiceExtractor> m_worker;
};

// Asked for a worker while no API key is set: nothing is sent to the model service,
// and the document ends as a failed remote extraction (held, never lost).
class ModelServiceKeyMissing : public core::Failure {
public:
    ModelServiceKeyMissing()
        : core::Failure("ModelServiceKeyMissing", "", "", "no API key is set: the model service is not asked")
    {
    }
};

// Workers over the run's shared runtime, never closing it: a new extractor per read
// with the API key and the output folder; without a key every call throws
// ModelServiceKeyMissing. Safe to call from several threads.
RemoteDocumentReaderFactory shared_runtime_worker_factory(std::string api_key, std::filesystem::path output_dir,
    std::shared_ptr<extract::GlmRuntime> runtime, std::function<void(std::string const&)> print = {});

// The runtime's profile limits, for SharedRuntimeRemoteExtractor's ceiling.
std::function<std::vector<int>()> runtime_profile_concurrency(std::shared_ptr<extract::GlmRuntime> runtime);

}
