#pragma once

#include "core/json.h"
#include "extract/glm_runtime.h"
#include "extract/local_extraction_probe.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::extract {

// The local probe as the extractor calls it (probe_local_only, or a test's fake).
using LocalProbe = std::function<LocalExtractionProbe(std::filesystem::path const&, ProbeContext const&)>;

// Reads one document's fields: the local layout parsers first (when allowed), then the
// model tracks. Track A gives the chat model the document's text (its own text when
// useful, else the layout OCR of the first page); track B, when A fails, gives the
// vision model the page images; a DiDi invoice can still be read locally when both
// fail. Used by one thread at a time; many extractors may share one runtime.
class InvoiceExtractor {
public:
    struct Options {
        std::filesystem::path output_dir { "extracted_invoices" }; // made absolute and created
        // A run's shared runtime; none: the extractor makes its own from the key.
        std::shared_ptr<GlmRuntime> runtime;
        core::Json runtime_settings = core::Json::object();
        GlmRuntime::Options runtime_options; // for an own runtime (settings taken from above)
        bool close_runtime { true };         // false for the workers of a shared runtime
        // Needed only where local parsers run (probe_local_only and the local-first
        // call); default_local_probe() binds the real one.
        LocalProbe local_probe;
        std::string company_name; // the run's company, for the probe's CITS reading
        // Progress lines (">>> ..."); default: standard output.
        std::function<void(std::string const&)> print;
        double vision_wait_interval_seconds { 5.0 };
    };

    explicit InvoiceExtractor(std::string api_key);
    InvoiceExtractor(std::string api_key, Options options);
    ~InvoiceExtractor();
    InvoiceExtractor(InvoiceExtractor const&) = delete;
    InvoiceExtractor& operator=(InvoiceExtractor const&) = delete;

    // The fields record of one document, or none when every engine failed. Never
    // raises because the model service failed. `base64_images` are PNG page images
    // for track B; `document_context` is the document's source record (possibly
    // empty). Throws core::InvalidArgument when local parsers are allowed but no local
    // probe was given.
    std::optional<core::Json> extract_info_via_llm(std::vector<std::string> const& base64_images,
        std::string const& custom_rules, std::filesystem::path const& pdf_path,
        core::Json const& document_context = core::Json::object(), bool allow_local_parsers = true);

    // The same without the local parsers (the preflight has run them). Throws
    // RemoteServiceRefused when no track produced a record and a track ended on HTTP
    // 401, 403 or 402: an invalid key or an empty balance is not "nothing found".
    std::optional<core::Json> extract_remote_only(std::vector<std::string> const& base64_images,
        std::string const& custom_rules, std::filesystem::path const& pdf_path,
        core::Json const& document_context = core::Json::object());

    // Forwards to the local probe (core::InvalidArgument when none was given).
    LocalExtractionProbe probe_local_only(std::filesystem::path const& document,
        core::Json const& document_context = core::Json::object());

    // Base64 PNGs of the first two pages at zoom 1.5 (images as one page); nothing,
    // with an error log line, for a missing or unreadable document.
    std::vector<std::string> pdf_to_base64_image(std::filesystem::path const& document);

    // Idempotent; closes the runtime only when this extractor owns it.
    void close();

    core::Json last_extraction_trace() const;
    core::Json last_timing_trace() const;
    std::filesystem::path const& output_dir() const { return m_output_dir; }
    std::shared_ptr<GlmRuntime> const& runtime() const { return m_runtime; }

    static std::vector<std::string> valid_types();

private:
    struct Call;
    std::optional<core::Json> run(std::vector<std::string> const& base64_images, std::string const& custom_rules,
        std::filesystem::path const& pdf_path, core::Json const& document_context, bool allow_local,
        std::optional<int>& refusal_status);
    std::optional<core::Json> track_a(Call& call);
    std::string track_a_ocr(Call& call);
    core::Json track_a_chat(Call& call, std::string const& text);
    core::Json track_b_vision(Call& call, std::vector<std::string> const& base64_images);
    core::Json adapt(Call& call, core::Json const& record);
    void finish(Call& call);
    void print(std::string const& line) const;
    void print_success(core::Json const& record) const;

    std::shared_ptr<GlmRuntime> m_runtime;
    bool m_owns_runtime { true };
    std::filesystem::path m_output_dir;
    LocalProbe m_local_probe;
    std::string m_company_name;
    std::function<void(std::string const&)> m_print;
    double m_vision_wait_interval_seconds { 5.0 };

    mutable std::mutex m_trace_lock;
    core::Json m_last_extraction_trace;
    core::Json m_last_timing_trace = core::Json::object();

    std::mutex m_close_lock;
    bool m_closed { false };
};

}
