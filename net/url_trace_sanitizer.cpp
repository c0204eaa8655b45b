/*
 * Reduces trace records, payloads and URLs to hashes, counts, flags, short tokens and bare hosts,
 * so they can be logged or stored without their raw text. Values to be hashed are first turned
 * into one canonical text, so equal data gives equal hashes whatever the key order. The record
 * sanitizer picks known fields and hands nested objects to the payload sanitizer, which calls
 * itself for known containers. History keys take another path: the URL is normalized, joined with
 * provider, mail and invoice, and hashed. The functions share only constant tables.
 */
#include "net/url_trace_sanitizer.h"
#include "core/python_repr.h"

#include "core/hashing.h"
#include "core/unicode.h"
#include "net/url_parts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace tallywick::net {

namespace {

using core::Json;

// Writes a JSON string literal. Text outside ASCII is copied as UTF-8 rather than escaped, so the
// canonical text, and every hash made from it, depends on that choice.
void append_escaped(std::string& out, std::string_view raw)
{
    std::string text = core::sanitize_utf8(raw);
    out.push_back('"');
    for (char c : text) {
        // The unsigned copy matters where char is signed: bytes from 0x80 up would be negative and
        // be taken for control characters.
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (byte < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

// Finite floats as repr() writes them (nlohmann switches to scientific one digit
// earlier, so it cannot be used here). Non-finite values have no JSON form.
std::optional<std::string> finite_float_text(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    return core::python_float_repr(value);
}

// Expects a value that is not finite; a finite one would come out as an infinity.
std::string non_finite_text(double value)
{
    if (std::isnan(value))
        return "nan";
    return value > 0 ? "inf" : "-inf";
}

std::string float_text(double value)
{
    if (auto text = finite_float_text(value))
        return *text;
    return non_finite_text(value);
}

// Two digits per byte, high half first, so 0x0a gives "0a" and the length is twice the input.
std::string binary_hex(Json::binary_t const& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xf]);
    }
    return out;
}

// Builds compact JSON with sorted keys and no blanks by recursion: {"b":1,"a":[true,null]} becomes
// {"a":[true,null],"b":1}. Any change to this form changes the hashes of objects and arrays, which
// then no longer match stored ones.
void write_canonical(std::string& out, Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float: {
        double number = value.get<double>();
        if (auto text = finite_float_text(number))
            out += *text;
        else
            append_escaped(out, non_finite_text(number));
        return;
    }
    case Json::value_t::string:
        append_escaped(out, value.get_ref<std::string const&>());
        return;
    case Json::value_t::binary:
        append_escaped(out, binary_hex(value.get_binary()));
        return;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write_canonical(out, item);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        // Byte order of UTF-8 is code point order.
        std::vector<std::pair<std::string, Json const*>> items;
        // The pointers refer into value, which outlives this list; the children are not copied.
        items.reserve(value.size());
        for (auto const& [key, item] : value.items())
            items.emplace_back(core::sanitize_utf8(key), &item);
        // Keys that differ only in invalid bytes can become equal once sanitized. The stable sort
        // keeps such keys in the object's own order, so the output stays repeatable.
        std::stable_sort(items.begin(), items.end(),
            [](auto const& a, auto const& b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (auto const& [key, item] : items) {
            if (!first)
                out.push_back(',');
            first = false;
            append_escaped(out, key);
            out.push_back(':');
            write_canonical(out, *item);
        }
        out.push_back('}');
        return;
    }
    }
}

// Zero and false count as filled, so a hashed field holding them still gets its output key.
bool is_empty_value(Json const& value)
{
    if (value.is_null())
        return true;
    if (value.is_string())
        return value.get_ref<std::string const&>().empty();
    if (value.is_array() || value.is_object())
        return value.empty();
    return false;
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The size test has to come first, as the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template<size_t N>
bool contains(std::array<std::string_view, N> const& table, std::string_view key)
{
    return std::find(table.begin(), table.end(), key) != table.end();
}

// Checked before the other tables, so a name listed here is dropped even if another rule would
// keep it. Names are matched whole and in lower case: "error" is dropped while "errors" is kept as
// a count. An array size larger than its list would pad the table with empty names, which match an
// empty key.
constexpr std::array<std::string_view, 16> dropped_keys {
    "set-cookie", "proxy-authorization", "body", "buyer", "error", "query", "token", "cookie", "seller",
    "message", "raw_body", "exception", "page_title", "body_excerpt", "authorization", "invoice_number",
};

// Maps an input name to the name its hash is stored under. Several inputs can share an output:
// "email_id", "source_email_id" and "source_message_uid" all write "email_hash", and if a payload
// has more than one, the one visited last wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> hashed_keys { {
    { "document_id", "document_hash" },
    { "email_id", "email_hash" },
    { "source_email_id", "email_hash" },
    { "source_message_uid", "email_hash" },
    { "sender", "sender_hash" },
    { "subject", "subject_hash" },
    { "file_name", "file_hash" },
    { "original_filename", "file_hash" },
    { "filepath", "source_path_hash" },
    { "original_path", "source_path_hash" },
    { "path", "path_hash" },
    { "pdf_path", "pdf_path_hash" },
    { "retained_path", "retained_path_hash" },
    { "review_path", "review_path_hash" },
    { "archive_target", "archive_target_hash" },
    { "source_url", "source_hash" },
    { "resolved_url", "resolved_hash" },
    { "url", "url_hash" },
    { "urls", "urls_hash" },
    { "provider_candidate_urls", "candidate_urls_hash" },
    { "anchor_text", "anchor_hash" },
    { "provider_group_key", "provider_group_hash" },
    { "attachment_pair_key", "attachment_pair_hash" },
    { "provider_expected_fields", "expected_fields_hash" },
    { "expected_fields", "expected_fields_hash" },
    { "provider_recovered_fields", "recovered_fields_hash" },
    { "selected_fields", "recovered_fields_hash" },
    { "fields", "fields_hash" },
    { "zip_context", "zip_context_hash" },
    { "prefilter_signals", "prefilter_signals_hash" },
} };

// Fields that stay readable, provided their value is a whole number, a boolean or text that passes
// is_trace_token.
constexpr std::array<std::string_view, 20> token_keys {
    "kind", "type", "reason", "status", "category", "provider", "matched_on", "reason_code", "source_kind",
    "status_code", "download_mode", "failure_stage", "attachment_ext", "provider_family", "candidate_action",
    "candidate_bucket", "pdf_health_class", "mime_content_type", "prefilter_reason_code",
    "provider_recovery_status",
};

// Counts whose names mostly lack the "_count" suffix; is_count_key accepts that suffix by itself.
constexpr std::array<std::string_view, 11> count_keys {
    "count", "emails", "errors", "archived", "retention", "page_count", "size_bytes", "manual_check",
    "payload_size", "raw_invoices", "candidate_index",
};

constexpr std::array<std::string_view, 8> flag_keys {
    "is_url", "expected_match", "wrapper_detected", "sibling_ofd_present", "sibling_pdf_present",
    "sibling_xml_present", "starts_with_pdf_magic", "provider_unzipped_pair_suspected",
};

// Objects under these names are sanitized again rather than hashed. "timing_ms" also looks like a
// duration: a number is kept as one, and an object is handled as a container.
constexpr std::array<std::string_view, 7> container_keys {
    "tier", "timing", "timing_ms", "pdf_health", "provider_recovery", "url_runtime_result",
    "source_download_result",
};

// Lists under these names leave only their length behind.
constexpr std::array<std::string_view, 4> list_keys {
    "attempts", "captured_network", "captured_artifacts", "provider_candidates",
};

std::optional<std::string_view> hashed_output_key(std::string_view key)
{
    for (auto const& [input, output] : hashed_keys) {
        if (input == key)
            return output;
    }
    return std::nullopt;
}

bool is_count_key(std::string_view key) { return contains(count_keys, key) || ends_with(key, "_count"); }
bool is_duration_key(std::string_view key) { return ends_with(key, "_ms") || ends_with(key, "_seconds"); }

bool is_whole_number(Json const& value) { return value.is_number_integer() || value.is_number_unsigned(); }
bool is_finite_float(Json const& value) { return value.is_number_float() && std::isfinite(value.get<double>()); }

// The text a token value is judged by; containers have none that could match.
std::optional<std::string> token_text(Json const& value)
{
    if (value.is_null())
        return std::string();
    if (value.is_string())
        return core::sanitize_utf8(value.get_ref<std::string const&>());
    if (value.is_number_float())
        return float_text(value.get<double>());
    return std::nullopt;
}

// The scalar rules in their order; nullopt when none keeps the value.
std::optional<Json> kept_scalar(std::string_view key, Json const& value)
{
    // A flag name with a value that is not boolean falls through to the later rules.
    if (contains(flag_keys, key) && value.is_boolean())
        return value;
    // This branch is final: a count with an unfit value, such as a string, is not tried as a
    // token. Booleans become 1 or 0 so that the field stays numeric.
    if (is_count_key(key)) {
        if (value.is_boolean())
            return Json(value.get<bool>() ? 1 : 0);
        if (is_whole_number(value) || is_finite_float(value))
            return value;
        return std::nullopt;
    }
    if (is_duration_key(key) && (is_whole_number(value) || is_finite_float(value)))
        return value;
    if (contains(token_keys, key)) {
        if (is_whole_number(value) || value.is_boolean())
            return value;
        // The stored value is the text, so a float under a token name ends up as a string.
        if (auto text = token_text(value); text && is_trace_token(*text))
            return Json(*text);
    }
    return std::nullopt;
}

// Gives one spelling per host. An IPv6 address goes through its binary form, so
// "2001:DB8:0:0:0:0:0:1" comes out as "[2001:db8::1]"; other hosts use the IDNA form. The result
// may be used only when ok is true.
std::string canonical_log_host(url_parts::UrlParts const& parts, bool& ok)
{
    ok = false;
    if (parts.ipv6_literal) {
        std::array<unsigned char, 16> bytes {};
        std::string host = parts.host;
        if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
            char buffer[INET6_ADDRSTRLEN] {};
            if (inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer) != nullptr) {
                ok = true;
                return "[" + std::string(buffer) + "]";
            }
        }
        // A literal that inet_pton refuses is still shown, merely lower-cased.
        ok = !host.empty();
        return "[" + core::unicode_lower(host) + "]";
    }
    auto host = url_parts::idna_host(parts.host);
    if (!host)
        return {};
    ok = true;
    return *host;
}

}

// The text behind stable_hash. Null, false and zero all give the empty text and so share one hash,
// and true gives "True". Inside an array or object the JSON spelling applies instead: true alone
// is "True", but [true] is "[true]".
std::string stable_canonical_text(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        std::string out;
        write_canonical(out, value);
        return out;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        if (value == 0)
            return {};
        // Unsigned values are read as such, because those above the signed 64-bit maximum would
        // turn negative otherwise.
        return is_whole_number(value) && value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                                     : std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_float: {
        double number = value.get<double>();
        if (number == 0.0)
            return {};
        return float_text(number);
    }
    case Json::value_t::string:
        // A string is used without quotes, so hashing it as Json or as plain text gives the same
        // result.
        return core::sanitize_utf8(value.get_ref<std::string const&>());
    case Json::value_t::binary:
        return binary_hex(value.get_binary());
    }
    return {};
}

std::string stable_hash(Json const& value) { return core::sha256_hex(stable_canonical_text(value)); }
std::string stable_hash(std::string_view text) { return core::sha256_hex(core::sanitize_utf8(text)); }
// This overload and the next keep calls with a std::string or a literal unambiguous, since both
// convert to Json as well as to string_view.
std::string stable_hash(std::string const& text) { return stable_hash(std::string_view(text)); }
std::string stable_hash(char const* text) { return stable_hash(std::string_view(text ? text : "")); }

// Accepts up to 160 bytes of ASCII letters, digits and "_.:-". Blanks and slashes are refused, so
// sentences, paths and full URLs do not pass. Empty text does pass, and callers that mind must
// test for it.
bool is_trace_token(std::string_view text)
{
    if (text.size() > 160)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
            || c == ':' || c == '-';
    });
}

std::string sanitize_url_for_log(std::string_view url)
{
    static constexpr char invalid[] = "<invalid-url>";
    auto parts = url_parts::split(core::python_strip(url));
    if (!parts || parts->scheme.empty())
        return invalid;
    bool host_ok = false;
    std::string host = canonical_log_host(*parts, host_ok);
    if (!host_ok || host.empty())
        return invalid;
    std::string out = parts->scheme + "://" + host;
    if (parts->port)
        out += ":" + std::to_string(*parts->port);
    // Added even when the URL had no path, so the output does not tell whether there was one.
    out += "/<redacted>";
    return out;
}

std::string canonical_history_url(std::string_view source_url)
{
    std::string trimmed = core::python_strip(source_url);
    auto parts = url_parts::split(trimmed);
    // Text that cannot be split still serves as a key in its trimmed form. An unusable port takes
    // this way too, because leaving it out would merge the URL with the one that names no port.
    if (!parts || parts->port_invalid)
        return trimmed;
    std::string host;
    if (parts->ipv6_literal) {
        host = core::unicode_lower(parts->host);
    } else {
        auto converted = url_parts::idna_host(parts->host);
        if (!converted)
            return trimmed;
        host = *converted;
    }
    std::string out = parts->scheme + "://" + host;
    if (parts->port) {
        int port = *parts->port;
        bool is_default = (parts->scheme == "http" && port == 80) || (parts->scheme == "https" && port == 443);
        if (!is_default)
            out += ":" + std::to_string(port);
    }
    out += parts->path.empty() ? std::string("/") : parts->path;
    if (!parts->query.empty())
        out += "?" + parts->query;
    return out;
}

// Joins the parts in a JSON object, so no separator inside a value can make two different sets
// look alike. The canonical text sorts the keys, so the order of assignment is irrelevant, but
// renaming or adding one changes every key and cuts the link to stored history.
std::string build_url_history_key(std::string_view provider_family, std::string_view email_id,
    std::string_view invoice_number, std::string_view source_url)
{
    std::string family = core::unicode_lower(core::python_strip(provider_family));
    if (family.empty())
        family = "generic";
    Json components = Json::object();
    components["kind"] = "url";
    components["provider_family"] = family;
    components["email_id"] = core::python_strip(email_id);
    components["invoice_number"] = core::python_strip(invoice_number);
    components["source_url"] = canonical_history_url(source_url);
    return "url:" + stable_hash(components);
}

Json sanitize_persistence_payload(Json const& value)
{
    Json out = Json::object();
    if (!value.is_object())
        return out;
    for (auto const& [raw_key, item] : value.items()) {
        // Keys are lowered before the lookups, so "URL" and "url" meet the same rule and write the
        // same output key.
        std::string key = core::unicode_lower(core::sanitize_utf8(raw_key));
        if (contains(dropped_keys, key))
            continue;
        if (auto output_key = hashed_output_key(key)) {
            if (!is_empty_value(item))
                out[std::string(*output_key)] = stable_hash(item);
            // Leaves the round even when the value was empty, so a raw value under a hashed name
            // cannot reach the rules below.
            continue;
        }
        if (auto kept = kept_scalar(key, item)) {
            out[key] = std::move(*kept);
            continue;
        }
        if (contains(container_keys, key) && item.is_object()) {
            Json nested = sanitize_persistence_payload(item);
            // A container with nothing left is omitted, whereas an empty list below is recorded
            // with a count of 0.
            if (!nested.empty())
                out[key] = std::move(nested);
            continue;
        }
        if (contains(list_keys, key) && item.is_array())
            out[key + "_count"] = item.size();
    }
    return out;
}

// Starts from an empty object and copies in known fields only, so a new field in the record stays
// out until it is added here.
Json sanitize_url_trace_record(Json const& record)
{
    Json out = Json::object();
    if (!record.is_object())
        return out;
    out["kind"] = "url_trace";
    auto document_id = record.find("document_id");
    // Present in every record made from an object; a missing id hashes like an empty one.
    out["document_hash"] = stable_hash(document_id == record.end() ? Json("") : *document_id);

    static constexpr std::array<std::pair<char const*, char const*>, 4> hashed { {
        { "source_filename", "source_filename_hash" },
        { "source_path", "source_path_hash" },
        { "source_message_uid", "email_hash" },
        { "archive_target", "archive_target_hash" },
    } };
    for (auto const& [input, output] : hashed) {
        auto it = record.find(input);
        if (it != record.end() && !is_empty_value(*it))
            out[output] = stable_hash(*it);
    }

    // A source path that is a web URL also gets its scheme and host shown, while a plain file path
    // leaves only its hash.
    if (std::string source_path = core::json_string(record, "source_path");
        source_path.starts_with("http://") || source_path.starts_with("https://"))
        out["source_authority"] = sanitize_url_for_log(source_path);

    // Some of these names, such as "naming_result", are not in container_keys, so they are
    // accepted here at the top level but vanish inside a nested payload.
    for (char const* key : { "source_download_result", "naming_result", "combine_keys", "combine_result", "pdf_health" }) {
        auto it = record.find(key);
        if (it == record.end() || !it->is_object())
            continue;
        Json sanitized = sanitize_persistence_payload(*it);
        if (!sanitized.empty())
            out[key] = std::move(sanitized);
    }

    static constexpr std::array<std::pair<char const*, char const*>, 3> result_hashes { {
        { "extractor_raw_result", "extractor_raw_result_hash" },
        { "normalized_fields", "normalized_fields_hash" },
        { "classification_result", "classification_result_hash" },
    } };
    for (auto const& [input, output] : result_hashes) {
        auto it = record.find(input);
        if (it == record.end() || it->is_null())
            continue;
        // Differs from is_empty_value in one case: an empty array is not skipped and is hashed as
        // "[]".
        if ((it->is_object() && it->empty()) || (it->is_string() && it->get_ref<std::string const&>().empty()))
            continue;
        out[output] = stable_hash(*it);
    }

    auto failure = record.find("failure_reason");
    if (failure != record.end() && failure->is_object()) {
        Json sanitized = sanitize_persistence_payload(*failure);
        auto history = failure->find("history");
        // "history" is in none of the payload tables, so its length is added by hand. This
        // replaces any "history_count" the object carried, and it keeps a failure whose only
        // content is its history.
        if (history != failure->end() && history->is_array())
            sanitized["history_count"] = history->size();
        if (!sanitized.empty())
            out["failure_reason"] = std::move(sanitized);
    }
    return out;
}

// The hash covers the URL exactly as passed, blanks around it included, whereas the authority is
// taken from the stripped text.
Json build_url_evidence(std::string_view url, std::string_view reason_code)
{
    Json out = Json::object();
    out["kind"] = "url_evidence";
    out["source_hash"] = stable_hash(url);
    out["source_authority"] = sanitize_url_for_log(url);
    // A reason that is not a token is left out without a trace; the empty check is needed because
    // is_trace_token accepts empty text.
    if (!reason_code.empty() && is_trace_token(reason_code))
        out["reason_code"] = std::string(reason_code);
    return out;
}

}
