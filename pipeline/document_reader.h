#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "extract/local_extraction_probe.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the pipeline needs from the invoice extractor, as two narrow seams: the run's
// extractor is bound to them where the session is built, and tests use fakes.
namespace tallywick::pipeline {

// Reading a document without the model service. Both calls may come from several
// threads at once (the deferred link recovery calls the preflight in parallel).
class LocalDocumentReader {
public:
    virtual ~LocalDocumentReader() = default;

    // The local probe; raises only what the extraction result boundary raises.
    virtual extract::LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
        extract::ProbeContext const& context)
        = 0;

    // The first pages rendered for the vision model, Base64 PNG texts; empty when the
    // document cannot be rendered.
    virtual std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& document) = 0;
};

// One remote read, as the pipeline hands it over.
struct RemoteReadRequest {
    std::vector<std::string> base64_images;
    std::string custom_rules;
    std::filesystem::path document;
    core::Json document_context = core::Json::object(); // the record + search_since_date/search_before_date
};

// A worker extractor: reads one document through the model service only. Built per
// task over the run's shared model runtime and closed after it.
class RemoteDocumentReader {
public:
    virtual ~RemoteDocumentReader() = default;

    // The fields record, or nothing when every engine failed. Raises
    // RemoteServiceFailure when the service refused the key (401/403), the balance
    // is used up (402) or a request timed out; other failures propagate as they are.
    virtual std::optional<core::Json> extract_remote_only(RemoteReadRequest const& request) = 0;

    // What the last call did; read by the same thread after the call.
    virtual core::Json last_extraction_trace() const = 0;
    virtual core::Json last_timing_trace() const = 0;

    // Releases the worker; never closes the shared runtime.
    virtual void close() = 0;
};

using RemoteDocumentReaderFactory = std::function<std::unique_ptr<RemoteDocumentReader>()>;

// The typed failure of the model service that the pipeline classifies: only this
// type ever becomes "quota_exhausted", "auth_failed" or "timeout". An access-denied
// file or a full disk is some other failure and ends as an ordinary extraction failure.
class RemoteServiceFailure : public core::Failure {
public:
    enum class Kind { HttpStatus, TimedOut };

    static RemoteServiceFailure http_status(int status, std::string type_name = "RemoteServiceFailure");
    static RemoteServiceFailure timed_out(std::string type_name = "RemoteServiceFailure");

    Kind kind() const { return m_kind; }
    std::optional<int> status() const { return m_status; }

private:
    RemoteServiceFailure(std::string type_name, Kind kind, std::optional<int> status, std::string text);

    Kind m_kind;
    std::optional<int> m_status;
};

}
