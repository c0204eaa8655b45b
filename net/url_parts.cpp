/*
 * Splits a URL into its parts with libcurl and offers helpers for hosts, percent escapes and query
 * strings. The split strips tabs and line breaks, then cuts scheme, host and port out of the text
 * by hand. Those cuts decide whether the text qualifies at all, and they allow a second parse
 * without the port when the first one fails. Query pairs are percent-decoded one by one, and the
 * value lookup works on the decoded pairs. No state is kept between calls.
 */
#include "net/url_parts.h"
#include "core/ascii.h"

#include "core/unicode.h"

#include <curl/curl.h>
#include <idna.h>

#include <cstdlib>
#include <memory>

namespace tallywick::net::url_parts {

namespace {

// Ties the handle to a scope, so the early returns in split release it without a cleanup call of
// their own.
struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// An absent part and a failed read both come back as nullopt, so callers choose the default. With
// flags 0 libcurl fills in no default port and decodes no percent escapes.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr)
        return std::nullopt;
    // The string belongs to libcurl's allocator, so it is copied first and then released with
    // curl_free.
    std::string text(value);
    curl_free(value);
    return text;
}

bool is_scheme_char(char c, bool first)
{
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first)
        return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme:" at the start, or 0 when the text does not begin with a scheme.
size_t scheme_prefix_length(std::string_view url)
{
    size_t i = 0;
    while (i < url.size() && is_scheme_char(url[i], i == 0))
        ++i;
    if (i == 0 || i >= url.size() || url[i] != ':')
        return 0;
    return i + 1;
}

// Host and port of an authority (after any user information), as written.
std::pair<std::string_view, std::string_view> host_and_port(std::string_view authority)
{
    // The last "@" ends the user information, so an earlier "@" in a password does not cut the
    // host short. The returned views point into the caller's text, which must outlive them.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // Colons inside an IPv6 literal separate no port, so a port is looked for only after the
    // bracket: "[::1]:80" gives "[::1]" and "80".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return { authority, {} };
        std::string_view host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() == ':')
            return { host, rest.substr(1) };
        return { host, {} };
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos)
        return { authority.substr(0, colon), authority.substr(colon + 1) };
    return { authority, {} };
}

bool parse_url(CURLU* handle, std::string const& text)
{
    // Schemes unknown to libcurl are accepted, dot segments in the path stay as written, and
    // spaces do not fail the parse.
    unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE;
    return curl_url_set(handle, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK;
}

}

std::string raw_authority(std::string_view url)
{
    size_t scheme = scheme_prefix_length(url);
    std::string_view rest = url.substr(scheme);
    if (rest.substr(0, 2) != "//")
        return {};
    rest.remove_prefix(2);
    return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

std::string raw_query(std::string_view url)
{
    url = url.substr(0, url.find('#'));
    auto mark = url.find('?');
    if (mark == std::string_view::npos)
        return {};
    return std::string(url.substr(mark + 1));
}

std::optional<UrlParts> split(std::string_view input)
{
    // Tabs and line breaks inside a URL are dropped, as URL splitters of every
    // browser do; a link wrapped over two lines of a mail still reads as one.
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\r' && c != '\n')
            cleaned.push_back(c);
    }
    std::string_view url = cleaned;
    size_t scheme_length = scheme_prefix_length(url);
    if (scheme_length == 0)
        return std::nullopt;
    std::string authority = raw_authority(url);
    auto [raw_host, raw_port] = host_and_port(authority);
    // Past this check the text is known to have "//" right behind the scheme, which the offset
    // arithmetic below relies on.
    if (raw_host.empty() || raw_host == "[]")
        return std::nullopt;

    UrlParts parts;
    std::string text(url);
    CurlUrl handle(curl_url());
    if (!handle)
        return std::nullopt;
    if (!parse_url(handle.get(), text)) {
        if (raw_port.empty())
            return std::nullopt;
        // A port that is not a number: read the rest without it, as the port is simply
        // unusable rather than the whole URL.
        size_t authority_start = scheme_length + 2;
        std::string without_port = text.substr(0, authority_start)
            + authority.substr(0, authority.size() - raw_port.size() - 1)
            + text.substr(authority_start + authority.size());
        handle.reset(curl_url());
        // If the port was not the cause of the failure, this parse fails too and the URL is given
        // up.
        if (!handle || !parse_url(handle.get(), without_port))
            return std::nullopt;
        parts.port_invalid = true;
    }

    parts.scheme = get_part(handle.get(), CURLUPART_SCHEME).value_or("");
    parts.scheme = core::unicode_lower(parts.scheme);
    std::string host = get_part(handle.get(), CURLUPART_HOST).value_or("");
    // The brackets come off here, so ipv6_literal is the only sign left that the host is an
    // address; code that rebuilds a URL has to look at it.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        parts.ipv6_literal = true;
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty())
        return std::nullopt;
    parts.host = host;
    if (!parts.port_invalid) {
        // libcurl has already checked the digits and the range, so atoi cannot overflow here.
        if (auto port = get_part(handle.get(), CURLUPART_PORT))
            parts.port = std::atoi(port->c_str());
    }
    parts.has_userinfo = get_part(handle.get(), CURLUPART_USER).has_value()
        || get_part(handle.get(), CURLUPART_PASSWORD).has_value();
    parts.path = get_part(handle.get(), CURLUPART_PATH).value_or("/");
    if (parts.path.empty())
        parts.path = "/";
    if (auto query = get_part(handle.get(), CURLUPART_QUERY)) {
        parts.has_query = true;
        parts.query = *query;
    }
    parts.fragment = get_part(handle.get(), CURLUPART_FRAGMENT).value_or("");
    return parts;
}

std::optional<std::string> idna_host(std::string_view host)
{
    std::string trimmed(host);
    // "example.com." and "example.com" name the same host, and a trailing dot would otherwise
    // count as an empty last label in the check below.
    while (!trimmed.empty() && trimmed.back() == '.')
        trimmed.pop_back();
    if (trimmed.empty())
        return std::nullopt;
    char* converted = nullptr;
    // The library allocates the result with malloc, hence std::free on both paths; freeing a null
    // pointer does nothing.
    int rc = idna_to_ascii_8z(trimmed.c_str(), &converted, 0);
    if (rc != IDNA_SUCCESS || converted == nullptr) {
        std::free(converted);
        return std::nullopt;
    }
    std::string ascii(converted);
    std::free(converted);
    // Empty and over-long labels are errors of the conversion, whatever the library
    // lets through for ASCII labels.
    size_t start = 0;
    while (true) {
        size_t dot = ascii.find('.', start);
        size_t length = (dot == std::string::npos ? ascii.size() : dot) - start;
        // DNS limits a label to 63 bytes. In "a..b" the second round starts at 2 and finds the
        // next dot at 2, so the length is 0 and the host is refused.
        if (length == 0 || length > 63)
            return std::nullopt;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // ToASCII leaves the case of labels that are already ASCII alone, so they are lowered here to
    // make hosts comparable.
    for (char& c : ascii) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return ascii;
}

std::string percent_decode(std::string_view text, bool plus_as_space)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only a literal "+" becomes a blank; "%2B" is decoded in the other branch and stays a
        // plus sign.
        if (c == '+' && plus_as_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 && core::hex_digit_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are then skipped, so
            // decoded output is not decoded again.
            out.push_back(static_cast<char>(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // UTF-8 is repaired only after the loop, since one character may be spread over several
    // escapes, as in "%C3%A9".
    return core::sanitize_utf8(out);
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // start may equal the size after a trailing "&"; that round sees an empty item and ends the
    // loop.
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!item.empty()) {
            // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value.
            // Only the first "=" divides: "a=b=c" has the value "b=c".
            auto eq = item.find('=');
            std::string name = percent_decode(item.substr(0, eq), true);
            std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
            if (!name.empty())
                pairs.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos)
            break;
        start = amp + 1;
    }
    return pairs;
}

std::optional<std::string> query_value(std::vector<std::pair<std::string, std::string>> const& pairs,
    std::string_view name)
{
    std::optional<std::string> found;
    // The loop runs to the end on purpose, so that a later duplicate replaces an earlier one.
    for (auto const& [key, value] : pairs) {
        if (key == name)
            found = value;
    }
    return found;
}

}
