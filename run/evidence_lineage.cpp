/*
 * Ties each accepted archive output to SHA-256 digests of the source files it came from, one JSON
 * row per outcome. For each outcome, build_lineage checks identity and output location, then
 * gathers source paths from the payload and candidate mappings, hashes those outside the output
 * root and picks descriptive fields by precedence. A broken rule throws and ends the whole build,
 * so no partial list is returned. The helpers read loosely shaped JSON and treat missing or
 * mistyped members as empty.
 */
#include "run/evidence_lineage.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "run/run_evidence.h"

#include <algorithm>
#include <set>

namespace tallywick::run {

namespace fs = std::filesystem;

namespace {

bool is_source_path_key(std::string_view key)
{
    std::string lower = core::ascii_lower(key);
    return std::ranges::find(SOURCE_PATH_KEYS, std::string_view(lower)) != std::end(SOURCE_PATH_KEYS);
}

// Every text under a source-path key, at any depth.
void collect_source_paths(core::Json const& value, std::vector<std::string>& out)
{
    // A path key whose value is not text is searched like any other member: {"source_path":
    // {"pdf_path": "a.pdf"}} yields a.pdf, while {"source_path": ["a.pdf"]} yields nothing,
    // because bare strings in an array have no key.
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_source_path_key(it.key()) && it.value().is_string())
                out.push_back(it.value().get<std::string>());
            else
                collect_source_paths(it.value(), out);
        }
    } else if (value.is_array()) {
        for (auto const& item : value)
            collect_source_paths(item, out);
    }
}

// Returns a reference, so the fallback must be a static object; a hit refers into the mapping and
// is valid only as long as the mapping is.
core::Json const& member_object(core::Json const& mapping, char const* key)
{
    static core::Json const empty = core::Json::object();
    if (!mapping.is_object())
        return empty;
    auto it = mapping.find(key);
    return (it != mapping.end() && it->is_object()) ? *it : empty;
}

// Integers and booleans become their JSON text, so 7 gives "7" and true gives "true"; floats,
// arrays and objects give an empty string, which callers treat as missing.
std::string text_of(core::Json const& mapping, char const* key)
{
    if (!mapping.is_object())
        return {};
    auto it = mapping.find(key);
    if (it == mapping.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned() || it->is_boolean())
        return it->dump();
    return {};
}

// The first non-empty text among (mapping, key) pairs, else the fallback.
std::string first_text(std::initializer_list<std::pair<core::Json const*, char const*>> places, std::string fallback)
{
    for (auto const& [mapping, key] : places) {
        std::string text = text_of(*mapping, key);
        // Whitespace alone counts as empty, but a text that passes is returned unstripped.
        if (!core::python_strip(text).empty())
            return text;
    }
    return fallback;
}

bool is_existing_file(std::string const& text)
{
    if (text.empty())
        return false;
    // The error_code overload turns a failed status query into false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(fs::path(text), ec);
}

}

core::Json build_lineage(std::vector<LineageSource> const& sources, std::string_view run_id, fs::path const& output_root)
{
    core::Json rows = core::Json::array();
    std::set<std::string> seen;
    // Canonical on both sides, so symlinks and ".." are resolved before is_inside compares paths.
    // Throws filesystem_error if the root does not exist, even with no sources.
    fs::path root = fs::canonical(output_root);
    for (auto const& source : sources) {
        // Skipped before the checks below, so duplicates and unresolved outcomes may lack an id, a
        // uid or a file.
        if (source.duplicate || !source.resolved)
            continue;
        if (source.document_id.empty() || seen.contains(source.document_id))
            throw RunEvidenceError("lineage_document_identity_invalid");
        if (core::python_strip(source.source_message_uid).empty())
            throw RunEvidenceError("lineage_source_uid_missing");
        if (!is_existing_file(source.archive_path))
            throw RunEvidenceError("lineage_output_missing");
        fs::path output = fs::canonical(fs::path(source.archive_path));
        if (!is_inside(output, root))
            throw RunEvidenceError("lineage_output_escape");
        FileDigest output_digest = hash_file(output);

        core::Json const& payload = source.payload.is_object() ? source.payload : core::Json::object();
        core::Json const& fields
            = payload.contains("info_json") && payload.at("info_json").is_object() ? payload.at("info_json") : payload;
        core::Json combined = member_object(payload, "metadata");
        // Field values overwrite metadata of the same key: metadata model "a" with info_json model
        // "b" leaves "b".
        for (auto it = fields.begin(); it != fields.end(); ++it)
            combined[it.key()] = it.value();
        core::Json const& candidate = source.candidate_legacy.is_object() ? source.candidate_legacy : core::Json::object();

        std::vector<std::string> paths { source.candidate_source_path };
        collect_source_paths(payload, paths);
        collect_source_paths(candidate, paths);
        // A set drops repeated digests and sorts the rest, so two paths to identical content give
        // one entry and the row does not depend on discovery order.
        std::set<std::string> digests;
        for (auto const& text : paths) {
            if (!is_existing_file(text))
                continue;
            fs::path file = fs::canonical(fs::path(text));
            // Files under the output root are not accepted as sources; if every existing path lies
            // there, the chain is empty and the build throws.
            if (is_inside(file, root))
                continue;
            digests.insert(hash_file(file).sha256);
        }
        if (digests.empty())
            throw RunEvidenceError("lineage_source_chain_missing");

        std::string transformation = !source.source_kind.empty()
            ? source.source_kind
            : first_text({ { &candidate, "transformation_type" }, { &candidate, "download_mode" },
                             { &combined, "transformation_type" } },
                "unknown");
        std::string provider = first_text(
            { { &candidate, "provider_family" }, { &combined, "provider_family" }, { &combined, "model" } }, "local");
        // Explicit roles win, the candidate's before the payload's. Otherwise a non-blank
        // InvoiceNumber decides: 123 or "A1" gives "invoice", a missing or blank one "document".
        std::string role = first_text({ { &candidate, "artifact_role" }, { &candidate, "document_role" },
                                          { &combined, "artifact_role" }, { &combined, "document_role" } },
            core::python_strip(text_of(combined, "InvoiceNumber")).empty() ? "document" : "invoice");

        core::Json row = core::Json::object();
        row["run_id"] = std::string(run_id);
        row["document_id"] = source.document_id;
        row["source_email_uid"] = core::python_strip(source.source_message_uid);
        row["source_chain_sha256s"] = core::Json(std::vector<std::string>(digests.begin(), digests.end()));
        row["output_relative_path"] = relative_forward_path(output, root);
        row["output_sha256"] = output_digest.sha256;
        row["output_size"] = output_digest.size;
        row["artifact_role"] = role;
        row["transformation_type"] = transformation;
        row["provider_type"] = provider;
        rows.push_back(std::move(row));
        seen.insert(source.document_id);
    }
    return rows;
}

}
