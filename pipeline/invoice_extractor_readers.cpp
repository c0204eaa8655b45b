/*
 * Connects the pipeline's reading interfaces to the invoice extractor. Local probing and page
 * images use a borrowed extractor, while a remote reader owns its worker and translates refusals
 * into the pipeline's failure type. The factory creates a new worker per call, and those workers
 * share one runtime, whose profile limits can be queried separately.
 */
#include "pipeline/invoice_extractor_readers.h"

#include "extract/remote_service_refused.h"

namespace tallywick::pipeline {

InvoiceExtractorLocalReader::InvoiceExtractorLocalReader(extract::InvoiceExtractor& extractor)
    : m_extractor(extractor)
{
}

extract::LocalExtractionProbe InvoiceExtractorLocalReader::probe_local_only(std::filesystem::path const& document,
    extract::ProbeContext const& context)
{
    return m_extractor.probe_local_only(document, context.source_record);
}

std::vector<std::string> InvoiceExtractorLocalReader::pdf_to_base64_image(std::filesystem::path const& document)
{
    return m_extractor.pdf_to_base64_image(document);
}

InvoiceExtractorRemoteReader::InvoiceExtractorRemoteReader(std::unique_ptr<extract::InvoiceExtractor> worker)
    : m_worker(std::move(worker))
{
    // The member is tested because the parameter is already empty after the move.
    if (!m_worker)
        throw core::InvalidArgument("InvoiceExtractorRemoteReader requires a worker extractor");
}

std::optional<core::Json> InvoiceExtractorRemoteReader::extract_remote_only(RemoteReadRequest const& request)
{
    try {
        return m_worker->extract_remote_only(request.base64_images, request.custom_rules, request.document,
            request.document_context);
    } catch (extract::RemoteServiceRefused const& refused) {
        // Without this translation the pipeline's failure mapping would not recognise the status
        // and would report an ordinary failed extraction.
        throw RemoteServiceFailure::http_status(refused.http_status(), refused.type_name());
    }
}

core::Json InvoiceExtractorRemoteReader::last_extraction_trace() const
{
    return m_worker->last_extraction_trace();
}

core::Json InvoiceExtractorRemoteReader::last_timing_trace() const
{
    return m_worker->last_timing_trace();
}

void InvoiceExtractorRemoteReader::close()
{
    m_worker->close();
}

RemoteDocumentReaderFactory shared_runtime_worker_factory(std::string api_key, std::filesystem::path output_dir,
    std::shared_ptr<extract::GlmRuntime> runtime, std::function<void(std::string const&)> print)
{
    return [api_key = std::move(api_key), output_dir = std::move(output_dir), runtime = std::move(runtime),
               print = std::move(print)]() -> std::unique_ptr<RemoteDocumentReader> {
        // Checked on each call, not when the factory is built, so a run without a key can still be
        // set up.
        if (api_key.empty())
            throw ModelServiceKeyMissing();
        extract::InvoiceExtractor::Options options;
        options.output_dir = output_dir;
        options.runtime = runtime;
        // Other workers may still be using the shared runtime when this one closes.
        options.close_runtime = false;
        if (print)
            options.print = print;
        return std::make_unique<InvoiceExtractorRemoteReader>(
            std::make_unique<extract::InvoiceExtractor>(api_key, std::move(options)));
    };
}

std::function<std::vector<int>()> runtime_profile_concurrency(std::shared_ptr<extract::GlmRuntime> runtime)
{
    // Reads the profiles anew on each call; a null runtime yields an empty list.
    return [runtime = std::move(runtime)] {
        std::vector<int> limits;
        if (runtime) {
            for (auto const& [name, profile] : runtime->profiles())
                limits.push_back(profile.max_concurrency());
        }
        return limits;
    };
}

}
