/*
 * Builds one flat JSON object from a source record by copying a fixed list of keys, settling the
 * document's id and name, laying the caller's extras on top and passing the result through the
 * sanitizer as the last step.
 */
#include "pipeline/attachment_diagnostic_metadata.h"

#include "net/url_trace_sanitizer.h"

#include <filesystem>
#include <string>

namespace tallywick::pipeline {

namespace {

// The source record's keys that the diagnostic form keeps, in their order.
constexpr std::string_view METADATA_RECORD_KEYS[] = { "email_id", "sender", "subject", "original_filename",
    "attachment_ext", "payload_size", "mime_content_type", "content_disposition", "attachment_pair_key",
    "sibling_pdf_present", "sibling_ofd_present", "sibling_xml_present", "provider_unzipped_pair_suspected",
    "zip_context", "candidate_bucket", "candidate_action", "candidate_index", "source_kind", "prefilter_reason_code",
    "prefilter_signals", "source_url", "resolved_url", "anchor_text", "url_host", "url_path", "provider_family",
    "provider_expected_fields", "provider_group_key", "provider_candidate_urls", "provider_recovered_fields",
    "provider_recovery_status", "download_mode", "wrapper_detected" };

// Null becomes empty text, so an explicit null falls through to the next fallback just as a
// missing key does. A string is returned without quotes; other values are dumped as JSON, so the
// number 42 gives "42".
std::string text_of(core::Json const& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

}

core::Json attachment_diagnostic_metadata(core::Json const& source_record, std::string_view file_name,
    std::string_view document_id, core::Json const& extra)
{
    // A source that is not an object is replaced by an empty one, so the lookups below find
    // nothing and take their defaults instead of throwing.
    core::Json record = source_record.is_object() ? source_record : core::Json::object();
    std::string name(file_name);
    if (name.empty())
        name = text_of(record.value("file_name", core::Json()));
    if (name.empty()) {
        std::string filepath = text_of(record.value("filepath", core::Json()));
        name = std::filesystem::path(filepath).filename().string();
    }
    core::Json metadata = core::Json::object();
    std::string id(document_id);
    if (id.empty())
        id = text_of(record.value("document_id", core::Json()));
    metadata["document_id"] = id;
    metadata["file_name"] = name;
    for (auto key : METADATA_RECORD_KEYS) {
        std::string k(key);
        auto it = record.find(k);
        if (it != record.end())
            metadata[k] = *it;
        else
            metadata[k] = k == "prefilter_signals" ? core::Json::object() : core::Json();
    }
    // Extras are merged after the id and name, so they can replace those too, and before the
    // sanitizer call, so they pass through it like the record's own fields.
    if (extra.is_object())
        for (auto const& [key, value] : extra.items())
            metadata[key] = value;
    return net::sanitize_persistence_payload(metadata);
}

}
