#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallywick::net {

// Why a URL could not be split.
enum class UrlSplitError {
    None,
    NotParsed,      // not a URL at all, or a part the parser refuses
    NoScheme,       // no "scheme:" in front
    NoHost,         // an authority without a host
    BadHost,        // a host the parser refuses
    BadCredentials, // user information the parser refuses
};

// One URL split into its parts by libcurl's URL parser, the only URL parser of the
// link code, so the checks and the fetchers read a URL the same way.
struct UrlComponents {
    std::string scheme;        // lower case
    bool has_userinfo { false }; // an "@" ends user information, even an empty one
    std::string host;          // decoded, IPv6 without brackets, case as written
    bool host_is_ipv6 { false };
    std::string zone_id;       // IPv6 zone, empty when none
    std::string raw_host;      // the host text exactly as it stands in the input
    std::optional<int> port;   // the named port
    bool port_invalid { false }; // a port was named but is no number from 0 to 65535
    std::string path;          // as given; "/" when empty
    std::string query;         // as given, without "?"
};

struct UrlSplit {
    std::optional<UrlComponents> components;
    UrlSplitError error { UrlSplitError::None };
    // The scheme as the text spells it (lower case), when it has one; known even when
    // the rest cannot be split.
    std::string scheme;
};

// Splits the text: tab, CR and LF are removed everywhere, leading and trailing
// control characters and spaces are cut and the fragment is dropped before parsing.
UrlSplit split_url(std::string_view text);

// RFC 3986 reference resolution (with dot segments removed); nothing when the result
// cannot be parsed. The fragment of the reference is dropped.
std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference);

// Default port of http and https; nothing for other schemes.
std::optional<int> default_port_for_scheme(std::string_view scheme);

}
