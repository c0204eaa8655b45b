/*
 * Turns loose JSON records into DocumentCandidate values with a stable identity, and later sorts
 * out provider links whose invoice is already archived. For each input, collect assigns a sequence
 * number and build settles the path, the link or attachment kind, the name and the digest, then
 * hashes these into the document id. Input that is not an object still yields a candidate, marked
 * for manual review, so positions in the batch are kept. The partition step runs on finished
 * candidates and matches them to archived documents by message and invoice number.
 * CandidatePipeline holds only a default channel, so building changes no state.
 */
#include "pipeline/candidate_pipeline.h"
#include "core/ascii.h"

#include "core/failure.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "extract/invoice_fields.h"
#include "net/url_trace_sanitizer.h"

#include <openssl/evp.h>

#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace tallywick::pipeline {

namespace {

using extract::field_text;
using extract::is_truthy;

using core::ascii_lower;

// Python's str() of a value, for the identity texts that were built from it.
std::string python_str(core::Json const& value)
{
    switch (value.type()) {
    case core::Json::value_t::null:
        return "None";
    case core::Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case core::Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case core::Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case core::Json::value_t::number_float:
        return extract::python_float_text(value.get<double>());
    case core::Json::value_t::string:
        return value.get<std::string>();
    default:
        return core::dump_json(value, -1);
    }
}

// Names a malformed input's type by its Python name; build stores it as raw_type in the
// placeholder record.
std::string python_type_name(core::Json const& value)
{
    switch (value.type()) {
    case core::Json::value_t::null:
        return "NoneType";
    case core::Json::value_t::boolean:
        return "bool";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
        return "int";
    case core::Json::value_t::number_float:
        return "float";
    case core::Json::value_t::string:
        return "str";
    case core::Json::value_t::array:
        return "list";
    case core::Json::value_t::object:
        return "dict";
    case core::Json::value_t::binary:
        return "bytes";
    case core::Json::value_t::discarded:
        break;
    }
    return "object";
}

// A missing tier counts as "0", the same default that build puts in the trace context. The text
// enters the hashed ids, so its form has to stay stable.
std::string tier_text(core::Json const& record)
{
    auto const* tier = core::json_member(record, "tier");
    return tier ? python_str(*tier) : std::string("0");
}

// The order of the keys is their priority: the first one with non-empty text wins, and empty text
// if none has any.
std::string first_text(core::Json const& record, std::initializer_list<char const*> keys)
{
    for (char const* key : keys) {
        std::string text = field_text(record, key);
        if (!text.empty())
            return text;
    }
    return {};
}

// Both separators count on any platform, so "in\a.pdf" and "in/a.pdf" both give "a.pdf". A path
// that ends in a separator gives an empty name.
std::string base_name(std::string_view path)
{
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Only ASCII digits survive: "No. 12-34" becomes "1234", and text without digits becomes empty,
// which callers treat as no number.
std::string only_digits(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            out.push_back(c);
    }
    return out;
}

bool has_web_scheme(std::string_view path)
{
    std::string lower = ascii_lower(path.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

// The path of a URL without query and fragment.
std::string url_path(std::string_view url)
{
    std::string_view rest = url;
    if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest = rest.substr(scheme_end + 3);
    else if (rest.starts_with("//"))
        rest = rest.substr(2);
    // Query and fragment are cut before the slash is searched for, so a slash inside a query is
    // not taken for the path. "host/a/b.pdf?x=1" gives "/a/b.pdf", and "host?x=/b" gives an empty
    // path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    return slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
}

std::string expected_invoice_number(core::Json const& record)
{
    auto const* fields = core::json_member(record, "provider_expected_fields");
    if (!fields || !fields->is_object())
        return {};
    return core::python_strip(first_text(*fields, { "invoice_number", "InvoiceNumber" }));
}

// Prefers the file's content, then the hash of the first part id found, then the hash of the path.
// Equal content therefore gives an equal digest wherever the file lies.
std::string file_digest(std::string const& source_path, core::Json const& record)
{
    std::error_code ec;
    if (!source_path.empty() && fs::is_regular_file(source_path, ec)) {
        try {
            return core::sha256_file_hex(source_path);
        } catch (core::Failure const&) {
            // Unreadable: identify the part instead.
        }
    }
    std::string part = first_text(record, { "attachment_part_id", "part_id", "content_id" });
    if (!part.empty())
        return core::sha256_hex(part);
    // Normalizing makes spellings such as "a/../b.pdf" and "b.pdf" hash alike. If no absolute path
    // can be formed, the path is hashed as given.
    fs::path absolute = fs::absolute(source_path, ec);
    return core::sha256_hex(ec ? source_path : absolute.lexically_normal().string());
}

}

// Gives 32 lower-case hex characters, high half of each byte first, so byte 10 is written "0a". It
// serves the legacy ids and keys; the current document id uses SHA-256.
std::string md5_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw core::Failure("HashError", "", "", "MD5 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string normalize_candidate_url(std::string_view raw)
{
    std::string text = core::python_strip(raw);
    std::string_view rest = text;
    std::string scheme = "https";
    if (auto end = rest.find("://"); end != std::string_view::npos && end > 0) {
        std::string_view candidate = rest.substr(0, end);
        bool valid = std::isalpha(static_cast<unsigned char>(candidate[0]));
        for (char c : candidate)
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (valid) {
            scheme = ascii_lower(candidate);
            rest = rest.substr(end + 3);
        }
    } else if (rest.starts_with("//")) {
        rest = rest.substr(2);
    }
    // The fragment goes first because a "?" after "#" belongs to the fragment and must not start a
    // query.
    rest = rest.substr(0, rest.find('#'));
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons itself, so a port is looked for only after the closing
    // bracket.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        // An empty port, as in "host:", is dropped later, but a default port is kept, so
        // "host:443" and "host" stay different.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    std::string out = scheme + "://" + core::unicode_lower(host);
    if (!port.empty())
        out += ":" + std::string(port);
    out += path.empty() ? std::string_view("/") : path;
    if (!query.empty())
        out += "?" + std::string(query);
    return out;
}

// Gives one of three forms: a URL history key when the is_url flag is set, "att:" with the content
// hash when the source is a readable file, else "att-legacy:" with the MD5 key. Only the flag
// selects the URL form; a source_url alone does not.
std::string build_compatibility_history_key(core::Json const& record, std::string_view file_name,
    std::string_view source_path)
{
    core::Json const& fields = record.is_object() ? record : core::Json::object();
    std::string legacy_key = md5_hex(field_text(fields, "subject") + "_" + std::string(file_name) + "_" + tier_text(fields));
    if (fields.contains("is_url") && is_truthy(fields["is_url"])) {
        std::string url = field_text(fields, "source_url");
        if (url.empty())
            url = std::string(source_path);
        if (url.empty())
            url = std::string(file_name);
        if (url.empty())
            url = legacy_key;
        return net::build_url_history_key(field_text(fields, "provider_family"), field_text(fields, "email_id"),
            expected_invoice_number(fields), url);
    }
    try {
        std::error_code ec;
        if (!source_path.empty() && fs::is_regular_file(fs::path(source_path), ec))
            return "att:" + core::sha256_file_hex(fs::path(source_path));
    } catch (core::Failure const&) {
        // Falls back to the legacy form below.
    }
    return "att-legacy:" + legacy_key;
}

CandidatePipeline::CandidatePipeline(std::string channel)
    : m_channel(std::move(channel))
{
}

// The steps depend on each other: path before kind, kind before file name and digest, and all of
// them before the hashed identity. The record is completed along the way and ends up as the
// candidate's metadata.
DocumentCandidate CandidatePipeline::build(core::Json const& input, std::int64_t sequence) const
{
    core::Json record;
    if (input.is_object()) {
        record = input;
    } else {
        record = core::Json {
            { "filepath", "" },
            { "candidate_action", "manual_review" },
            { "prefilter_reason_code", "MALFORMED_DOCUMENT_CANDIDATE" },
            { "raw_type", python_type_name(input) },
        };
    }

    std::string source_url = core::python_strip(field_text(record, "source_url"));
    std::string source_path = field_text(record, "filepath");
    if (source_path.empty())
        source_path = source_url;
    // Written back so that the metadata shows the same path the candidate uses, including a URL
    // that stood in for a missing file path.
    record["filepath"] = source_path;
    // With neither path nor URL the candidate is marked for manual review, but an action or reason
    // already in the record is left alone.
    if (source_path.empty()) {
        if (!record.contains("candidate_action"))
            record["candidate_action"] = "manual_review";
        if (!record.contains("prefilter_reason_code"))
            record["prefilter_reason_code"] = "MALFORMED_DOCUMENT_CANDIDATE";
    }

    // Any one of three signs makes a link: the is_url flag, a non-empty source_url, or a path that
    // starts with a web scheme.
    bool is_link = (record.contains("is_url") && is_truthy(record["is_url"])) || !source_url.empty()
        || has_web_scheme(source_path);

    std::string file_name = base_name(first_text(record, { "original_filename", "filename" }));
    if (file_name.empty())
        file_name = is_link ? base_name(url_path(source_path)) : base_name(source_path);

    // The first non-empty id wins. It is part of the document id and is also what the partition
    // step compares with an archived document's message id.
    std::string message_id = first_text(record, { "message_uid", "source_message_uid", "source_email_id", "email_id", "uid" });
    std::string provider_group_key = field_text(record, "provider_group_key");
    std::string subject = field_text(record, "subject");
    std::string tier = tier_text(record);

    std::string digest;
    std::string locator;
    // A link's locator carries only the hash of the normalized URL, not the URL. An attachment's
    // locator is its plain path, while its digest comes from the content where that can be read.
    if (is_link) {
        digest = core::sha256_hex(normalize_candidate_url(source_path));
        locator = "url_sha256:" + digest;
    } else {
        digest = file_digest(source_path, record);
        locator = source_path;
    }

    // The zero byte after each part keeps "ab" + "c" apart from "a" + "bc". Changing the order, a
    // part or the separator changes every document id. The sequence is left out on purpose of
    // stability: the same document at another position keeps its id.
    std::string identity_text;
    for (std::string const* part : { &message_id, &digest, &file_name, &provider_group_key, &subject }) {
        identity_text += *part;
        identity_text.push_back('\0');
    }
    identity_text += tier;

    // An id already in the record is kept. The generated one includes the sequence, so unlike the
    // new id it changes with the position in the batch.
    std::string legacy_document_id = first_text(record, { "legacy_document_id", "document_id" });
    if (legacy_document_id.empty())
        legacy_document_id = md5_hex(source_path + "|" + subject + "|" + file_name + "|" + tier + "|" + std::to_string(sequence));

    DocumentCandidate::Values values;
    values.identity.document_id = core::sha256_hex(identity_text);
    values.identity.source_message_uid = message_id;
    values.identity.source_filename = file_name;
    values.identity.source_locator = locator;
    values.identity.source_kind = is_link ? "url" : "attachment";
    values.identity.provider_group_key = provider_group_key;
    values.sequence = sequence;
    values.source_path = source_path;
    values.source_url = source_url;
    values.channel = field_text(record, "channel");
    if (values.channel.empty())
        values.channel = m_channel;
    values.source_filename = file_name;
    values.compatibility_history_key
        = build_compatibility_history_key(record, file_name, source_url.empty() ? source_path : source_url);
    // The trace index counts from 1, so sequence 0 is shown as 1. The tier is stored here with its
    // original JSON type, not as the text used for hashing.
    values.trace_context = core::Json {
        { "candidate_index", sequence + 1 },
        { "legacy_document_id", legacy_document_id },
        { "tier", record.contains("tier") ? record["tier"] : core::Json(0) },
        { "provider_family", field_text(record, "provider_family") },
        { "compatibility_history_key", values.compatibility_history_key },
    };
    // The move comes last because the lines above still read from the record.
    values.metadata = std::move(record);
    return DocumentCandidate(std::move(values));
}

std::vector<DocumentCandidate> CandidatePipeline::collect(std::vector<CandidateInput> const& inputs,
    std::int64_t sequence_offset) const
{
    std::vector<DocumentCandidate> candidates;
    candidates.reserve(inputs.size());
    for (size_t index = 0; index < inputs.size(); ++index) {
        std::int64_t sequence = sequence_offset + static_cast<std::int64_t>(index);
        auto const& input = inputs[index];
        if (auto const* candidate = std::get_if<DocumentCandidate>(&input)) {
            // A candidate that is already built is not built again; it is only renumbered when its
            // position differs from its sequence.
            candidates.push_back(candidate->sequence() == sequence ? *candidate : candidate->with_sequence(sequence));
        } else if (auto const* frozen = std::get_if<std::shared_ptr<core::Json const>>(&input)) {
            // A null pointer is built as JSON null, which yields a manual-review candidate instead
            // of a gap in the numbering.
            candidates.push_back(build(*frozen ? **frozen : core::Json(), sequence));
        } else {
            candidates.push_back(build(std::get<core::Json>(input), sequence));
        }
    }
    return candidates;
}

// Numbers plain records as the other overload does: with offset 10, the third record gets sequence
// 12.
std::vector<DocumentCandidate> CandidatePipeline::collect(std::vector<core::Json> const& records,
    std::int64_t sequence_offset) const
{
    std::vector<DocumentCandidate> candidates;
    candidates.reserve(records.size());
    for (size_t index = 0; index < records.size(); ++index)
        candidates.push_back(build(records[index], sequence_offset + static_cast<std::int64_t>(index)));
    return candidates;
}

// Works in two passes: the first collects invoice numbers proven by archived documents, the second
// skips provider links that expect one of them. Both result lists keep the order of the input.
ProviderLinkPartition partition_redundant_provider_candidates(std::vector<DocumentCandidate> const& candidates,
    std::vector<ArchivedDocumentFacts> const& archived,
    std::unordered_map<std::string, core::Json> const& canonical_fields_by_document_id)
{
    static constexpr std::string_view supporting_marks[] = { "行程单", "水单", "收据", "确认单", "itinerary", "folio",
        "receipt", "confirmation" };
    std::set<std::pair<std::string, std::string>> strong;
    std::set<std::string> full_numbers;
    // An archived document counts as proof only if it is not a duplicate, was resolved, still
    // exists on disk and has canonical fields that mark it as an invoice. Failing any test just
    // leaves its links pending.
    for (auto const& facts : archived) {
        if (facts.duplicate || facts.extraction_status != "resolved" || facts.archive_path.empty())
            continue;
        std::error_code ec;
        if (!fs::exists(facts.archive_path, ec))
            continue;
        auto found = canonical_fields_by_document_id.find(facts.document_id);
        if (found == canonical_fields_by_document_id.end())
            continue;
        core::Json const& fields = found->second;
        if (!extract::is_invoice_exactly_true(fields))
            continue;
        if ((fields.contains("_is_itinerary") && is_truthy(fields["_is_itinerary"]))
            || (fields.contains("_is_folio") && is_truthy(fields["_is_folio"])))
            continue;
        // The type is lower-cased and searched for the marks as substrings, so "Hotel Receipt"
        // matches "receipt" and is not taken as proof of an invoice.
        std::string type = core::unicode_lower(first_text(fields, { "Type", "type" }));
        bool supporting = false;
        for (auto mark : supporting_marks)
            supporting = supporting || type.find(mark) != std::string::npos;
        if (supporting)
            continue;
        std::string number = only_digits(first_text(fields, { "InvoiceNumber", "invoice_number" }));
        if (facts.message_id.empty() || number.empty())
            continue;
        strong.emplace(facts.message_id, number);
        // A 20-digit number is also recorded without its message and so matches links from any
        // message. A shorter one, such as "12345678", matches only links from the message it was
        // archived from.
        if (number.size() == 20)
            full_numbers.insert(number);
    }

    ProviderLinkPartition partition;
    for (auto const& candidate : candidates) {
        bool redundant = false;
        if (candidate.is_link() && !field_text(candidate.metadata(), "provider_family").empty()) {
            // Reduced to digits like the archived numbers, so that spaces or dashes do not prevent
            // a match. A link without an expected number is never skipped.
            std::string number = only_digits(expected_invoice_number(candidate.metadata()));
            if (!number.empty()) {
                redundant = strong.contains({ candidate.identity().source_message_uid, number })
                    || (number.size() == 20 && full_numbers.contains(number));
            }
        }
        if (redundant) {
            RedundantProviderLink skip { candidate };
            skip.artifact_path = candidate.source_path();
            partition.skipped.push_back(std::move(skip));
        } else {
            partition.pending.push_back(candidate);
        }
    }
    return partition;
}

}
