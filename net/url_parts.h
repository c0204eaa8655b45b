#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Splitting URLs the way the provider rules, the trace sanitizer and the history key
// read them. Parsing goes through libcurl's URL API; the raw views (authority, query)
// are cut from the text itself so they show exactly what the mail carried.
namespace tallywick::net::url_parts {

struct UrlParts {
    std::string scheme;            // lower case
    std::string host;              // as written (case kept), IPv6 without brackets
    bool ipv6_literal { false };
    std::optional<int> port;       // the named port, when it is a valid number
    bool port_invalid { false };   // a port was named but is not a number in 0..65535
    bool has_userinfo { false };
    std::string path;              // as written, "/" when empty
    std::string query;             // as written, without "?"
    bool has_query { false };
    std::string fragment;
};

// Nullopt when the text has no scheme, no "//" authority, an empty host, or cannot be
// parsed at all. A port that is not a number leaves the rest readable (port_invalid).
// Tabs, CR and LF anywhere in the text are ignored.
std::optional<UrlParts> split(std::string_view url);

// Host with trailing dots removed, IDNA 2003 ToASCII per label, lower-cased. Nullopt
// for an empty result or a host that IDNA refuses (empty or over-long labels too).
std::optional<std::string> idna_host(std::string_view host);

// Everything between "//" and the path, query or fragment, as written; empty when the
// text has no "//".
std::string raw_authority(std::string_view url);

// The query as written: from the first "?" to the first "#" (empty without "?").
std::string raw_query(std::string_view url);

// Percent-decoding; with plus_as_space a "+" becomes a blank (form encoding). Invalid
// escapes stay as written; the result has invalid UTF-8 replaced.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Query pairs split on "&", decoded as a form, blank values kept, pairs without a
// name dropped; a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// The value of the last pair named `name` (exact, case-sensitive); nullopt when absent.
std::optional<std::string> query_value(std::vector<std::pair<std::string, std::string>> const& pairs,
    std::string_view name);

}
