#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

// Log-safe and persist-safe facts about URL documents. Every output here is stored
// across runs (history keys, trace files, retention sidecars), so each canonical form
// has exactly one owner: this module.
namespace tallywick::net {

// Canonical text of a value, the input of stable_hash:
// - objects and arrays: JSON with keys sorted by code point, separators "," and ":",
//   non-ASCII unescaped, control characters as \u00XX, numbers in shortest
//   round-trip form (integers without a fraction, floats always with "." or an
//   exponent: 12 vs 12.0), NaN/infinities as the strings "nan", "inf", "-inf";
// - anything else: its plain text, where null, "", 0, 0.0 and false give "", true
//   gives "True" and floats print as inside JSON.
// Invalid UTF-8 in strings and keys is replaced by U+FFFD before anything else.
std::string stable_canonical_text(core::Json const& value);

// Lower-case hexadecimal SHA-256 (64 digits) of the canonical text.
std::string stable_hash(core::Json const& value);
std::string stable_hash(std::string_view text);
std::string stable_hash(std::string const& text);
std::string stable_hash(char const* text);

// Whether text is 0 to 160 characters of A-Z, a-z, 0-9, "_", ".", ":" and "-".
bool is_trace_token(std::string_view text);

// "scheme://host[:port]/<redacted>" (host IDNA-canonical, IPv6 in brackets, the port
// only when the URL names a valid one) or "<invalid-url>". Path, query, fragment and
// user information never appear. The scheme is not checked.
std::string sanitize_url_for_log(std::string_view url);

// Processing-history key of a URL document: "url:" + stable hash of
// {kind, provider_family, email_id, invoice_number, source_url(canonical)}.
std::string build_url_history_key(std::string_view provider_family = "", std::string_view email_id = "",
    std::string_view invoice_number = "", std::string_view source_url = "");

// The canonical URL inside the history key (exposed for diagnostics and tests):
// lower-case scheme, IDNA host without trailing dots, the port only when it differs
// from the scheme's default, path or "/", query as given, no fragment or user
// information; the trimmed text itself when any step fails.
std::string canonical_history_url(std::string_view source_url);

// Allow-list sanitizer for diagnostic payloads: personal fields dropped or hashed,
// tokens, counts, durations and flags kept only when their type fits. Anything but an
// object gives an empty object.
core::Json sanitize_persistence_payload(core::Json const& value);

// The per-document trace record of a URL document in its persistable form.
core::Json sanitize_url_trace_record(core::Json const& record);

// {kind: "url_evidence", source_hash, source_authority, reason_code (only a valid
// non-empty token)}.
core::Json build_url_evidence(std::string_view url, std::string_view reason_code = "");

}
