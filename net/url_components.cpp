/*
 * Splits a URL into parts and resolves references, with libcurl's URL parser doing the main work.
 * Input is first cleaned, then split_url checks the scheme, NUL bytes and the authority by hand,
 * and only then hands the text to libcurl. A failure comes back as an error code beside the
 * scheme, if one was found. resolve_url_reference uses the same cleaning but lets libcurl merge
 * the two texts.
 */
#include "net/url_components.h"
#include "core/ascii.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace tallywick::net {

namespace {

// Owns one libcurl URL handle. Copying is deleted because two owners would clean up the same
// handle twice.
struct UrlHandle {
    CURLU* handle { curl_url() };
    ~UrlHandle() { curl_url_cleanup(handle); }
    UrlHandle() = default;
    UrlHandle(UrlHandle const&) = delete;
    UrlHandle& operator=(UrlHandle const&) = delete;

    // Copies the part into a string and frees libcurl's buffer. A part that is absent gives
    // nothing, like one that cannot be read.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const
    {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value)
            return std::nullopt;
        std::string out(value);
        curl_free(value);
        return out;
    }
};

// Unknown schemes are let through so that callers can judge them, and dot segments in the path
// stay as written.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes tabs and line breaks anywhere, trims blanks and controls at both ends, then cuts the
// fragment. A NUL inside the text survives, and the callers refuse it.
std::string clean_input(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\r' && c != '\n')
            out.push_back(c);
    }
    // Without the unsigned cast, a non-ASCII byte could be negative where char is signed and would
    // be trimmed as a blank.
    auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    size_t begin = 0;
    while (begin < out.size() && is_edge(out[begin]))
        ++begin;
    size_t end = out.size();
    while (end > begin && is_edge(out[end - 1]))
        --end;
    out = out.substr(begin, end - begin);
    auto hash = out.find('#');
    if (hash != std::string::npos)
        out.resize(hash);
    return out;
}

// Length of "scheme:" at the start (RFC 3986 grammar), or 0.
size_t scheme_length(std::string_view text)
{
    if (text.empty() || !is_alpha(text[0]))
        return 0;
    size_t i = 1;
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i < text.size() && text[i] == ':')
        return i + 1;
    return 0;
}

struct RawAuthority {
    size_t begin { 0 };
    size_t end { 0 };
    std::string host;
    size_t port_colon { std::string::npos }; // position in the text of the ":" before a port
};

// Where the authority stands in the cleaned text (after "scheme://", which the caller
// has checked). It only feeds checks that can refuse, so a disagreement with the
// parser can only make a URL fail.
RawAuthority raw_authority(std::string_view text)
{
    RawAuthority raw;
    size_t i = scheme_length(text) + 2;
    raw.begin = i;
    size_t end = text.find_first_of("/?#", i);
    raw.end = end == std::string_view::npos ? text.size() : end;
    std::string_view authority = text.substr(raw.begin, raw.end - raw.begin);
    size_t at = authority.rfind('@');
    size_t host_begin = at == std::string_view::npos ? 0 : at + 1;
    std::string_view host_port = authority.substr(host_begin);
    size_t host_end;
    // Colons inside brackets belong to an IPv6 address, so the search for a port starts after the
    // "]".
    if (!host_port.empty() && host_port[0] == '[') {
        size_t close = host_port.find(']');
        host_end = close == std::string_view::npos ? host_port.size() : close + 1;
    } else {
        size_t colon = host_port.find(':');
        host_end = colon == std::string_view::npos ? host_port.size() : colon;
    }
    raw.host = std::string(host_port.substr(0, host_end));
    if (host_end < host_port.size() && host_port[host_end] == ':')
        raw.port_colon = raw.begin + host_begin + host_end;
    return raw;
}

UrlSplitError map_error(CURLUcode code)
{
    switch (code) {
    case CURLUE_NO_HOST:
        return UrlSplitError::NoHost;
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
        return UrlSplitError::BadHost;
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
        return UrlSplitError::BadCredentials;
    default:
        return UrlSplitError::NotParsed;
    }
}

std::optional<UrlComponents> read_components(UrlHandle const& url)
{
    UrlComponents parts;
    parts.scheme = core::ascii_lower(url.get(CURLUPART_SCHEME).value_or(""));
    // A user name or a password alone is enough to count as user information.
    parts.has_userinfo = url.get(CURLUPART_USER).has_value() || url.get(CURLUPART_PASSWORD).has_value();
    auto host = url.get(CURLUPART_HOST);
    if (!host)
        return std::nullopt;
    // host loses its brackets here; host_is_ipv6 remembers that they were there.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
        parts.host_is_ipv6 = true;
        parts.host = host->substr(1, host->size() - 2);
    } else {
        parts.host = *host;
    }
    parts.zone_id = url.get(CURLUPART_ZONEID).value_or("");
    if (auto port = url.get(CURLUPART_PORT)) {
        // stoi throws on text without leading digits or beyond int; both become port_invalid
        // rather than an exception for the caller.
        try {
            parts.port = std::stoi(*port);
        } catch (std::invalid_argument const&) {
            parts.port_invalid = true;
        } catch (std::out_of_range const&) {
            parts.port_invalid = true;
        }
    }
    parts.path = url.get(CURLUPART_PATH).value_or("/");
    if (parts.path.empty())
        parts.path = "/";
    parts.query = url.get(CURLUPART_QUERY).value_or("");
    return parts;
}

}

UrlSplit split_url(std::string_view input)
{
    UrlSplit result;
    std::string text = clean_input(input);
    size_t scheme_end = scheme_length(text);
    if (scheme_end == 0) {
        result.error = UrlSplitError::NoScheme;
        return result;
    }
    // Set before the later checks, so a result that carries an error still tells the scheme.
    result.scheme = core::ascii_lower(std::string_view(text).substr(0, scheme_end - 1));

    // The C parser would stop at a NUL and judge only the text before it.
    if (text.find('\0') != std::string::npos) {
        result.error = UrlSplitError::NotParsed;
        return result;
    }
    // RFC 3986: only "//" right after the scheme opens an authority. libcurl would also
    // take "http:/host" or "http:///host" for a host; other readers of the same text
    // see none, so such a URL has no host here either.
    if (std::string_view(text).substr(scheme_end, 2) != "//") {
        result.error = UrlSplitError::NoHost;
        return result;
    }
    // raw_authority skips two characters after the scheme, so the "//" check has to come first.
    RawAuthority raw = raw_authority(text);
    if (raw.end == raw.begin) {
        result.error = UrlSplitError::NoHost;
        return result;
    }

    UrlHandle url;
    CURLUcode code = curl_url_set(url.handle, CURLUPART_URL, text.c_str(), parse_flags);
    bool port_invalid = false;
    if (code == CURLUE_BAD_PORT_NUMBER && raw.port_colon != std::string::npos) {
        // Split the rest without the port so the earlier checks still see the host.
        std::string without_port = text.substr(0, raw.port_colon) + text.substr(raw.end);
        code = curl_url_set(url.handle, CURLUPART_URL, without_port.c_str(), parse_flags);
        port_invalid = true;
    }
    if (code != CURLUE_OK) {
        result.error = map_error(code);
        // User information is refused before the host is judged, even when the host
        // after it is missing or broken.
        bool has_at = std::string_view(text).substr(raw.begin, raw.end - raw.begin).find('@') != std::string_view::npos;
        if (has_at && (result.error == UrlSplitError::NoHost || result.error == UrlSplitError::BadHost))
            result.error = UrlSplitError::BadCredentials;
        return result;
    }
    auto parts = read_components(url);
    if (!parts) {
        result.error = UrlSplitError::NoHost;
        return result;
    }
    // The host as it stood in the cleaned text, brackets included, beside the form the parser
    // returned.
    parts->raw_host = raw.host;
    if (port_invalid) {
        parts->port.reset();
        parts->port_invalid = true;
    }
    result.components = std::move(parts);
    return result;
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference)
{
    std::string cleaned_base = clean_input(base);
    std::string cleaned = clean_input(reference);
    if (cleaned_base.find('\0') != std::string::npos || cleaned.find('\0') != std::string::npos)
        return std::nullopt;
    // The handle holds the base first. Setting a second URL on it makes libcurl resolve a relative
    // one against the base, while an absolute one replaces it.
    UrlHandle url;
    if (curl_url_set(url.handle, CURLUPART_URL, cleaned_base.c_str(), parse_flags) != CURLUE_OK)
        return std::nullopt;
    // An empty reference, or one that was only a fragment, means the base itself, without its
    // fragment.
    if (cleaned.empty())
        return url.get(CURLUPART_URL);
    // Without CURLU_PATH_AS_IS the merged path has its dot segments removed.
    constexpr unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
    if (curl_url_set(url.handle, CURLUPART_URL, cleaned.c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    return url.get(CURLUPART_URL);
}

// Expects a lower-case scheme. Nothing for other schemes is what makes origin_of refuse them.
std::optional<int> default_port_for_scheme(std::string_view scheme)
{
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return std::nullopt;
}

}
