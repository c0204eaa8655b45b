#pragma once

#include "core/json.h"

#include <string>
#include <string_view>

// Texts the later stages make from a source record or a failure for the page, the log
// and the retention records.
namespace tallywick::app {

// A member as text: a string as it stands, null or missing (or no mapping) as empty,
// any other value in its JSON form. Labels and company names read members so.
std::string member_text(core::Json const& object, std::string_view key);

// The quota message when the lower-cased error text names an exhausted quota or a
// payment problem ("status code 402", "余额不足", "insufficient_quota", ...), else empty.
std::string resolve_quota_message(std::string_view error_text);

// "URL-candidate-" and the first 12 hexadecimal digits of the stable hash of
// {source_url (else filepath), email_id (else source_email_id), provider_family},
// absent values as empty text.
std::string url_candidate_label(core::Json const& info);

// Empty for an empty path; an http(s) address unchanged; otherwise the last path
// component once trailing separators are removed (or the whole text if that is empty).
std::string user_safe_source_reference(std::string_view path);

}
