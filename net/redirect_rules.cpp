/*
 * Turns URLs into comparable origins and derives a redirect's next request from the previous one.
 * Both origin_of overloads go through split_url, so two spellings of one origin compare equal once
 * scheme, host and port are normalised. The redirect functions keep no state: the caller passes in
 * the status, the method, and whether the hop crosses origins or changed the method to GET.
 */
#include "net/redirect_rules.h"

#include "core/ascii.h"
#include "net/url_components.h"
#include "net/url_parts.h"

#include <array>

namespace tallywick::net {

namespace {

constexpr std::array<std::string_view, 3> credential_headers { "Authorization", "Cookie", "Proxy-Authorization" };
constexpr std::array<std::string_view, 6> entity_headers { "Content-Encoding", "Content-Language", "Content-Location",
    "Content-Type", "Content-Length", "Transfer-Encoding" };

}

Origin origin_of(ValidatedPublicUrl const& target)
{
    // Both sides of every origin comparison are read by the same parser.
    if (auto origin = origin_of(target.url))
        return *origin;
    // Reached when the text overload refuses the URL. split_url fills in scheme even when it
    // yields no components; host and port come from the validated record.
    return { core::ascii_lower(split_url(target.url).scheme), core::ascii_lower(target.host), target.port };
}

std::optional<Origin> origin_of(std::string_view url)
{
    auto split = split_url(url);
    if (!split.components)
        return std::nullopt;
    auto const& parts = *split.components;
    if (parts.has_userinfo || parts.host.empty() || parts.port_invalid)
        return std::nullopt;
    auto default_port = default_port_for_scheme(parts.scheme);
    if (!default_port)
        return std::nullopt;
    std::string host = core::ascii_lower(parts.host);
    // An IPv6 literal is no domain name, so it skips IDNA and is only lower-cased.
    if (!parts.host_is_ipv6) {
        auto idna = url_parts::idna_host(parts.host);
        if (!idna)
            return std::nullopt;
        host = *idna;
    }
    return Origin { parts.scheme, std::move(host), parts.port.value_or(*default_port) };
}

std::optional<std::string> redirect_location(int status, HttpHeaders const& headers)
{
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
        return std::nullopt;
    auto location = headers.get("Location");
    if (!location || location->empty())
        return std::nullopt;
    return location;
}

std::string redirect_method(std::string_view method, int status)
{
    if ((status == 303 || status == 302) && method != "HEAD")
        return "GET";
    // A PUT answered with 301 stays PUT, while 302 has already turned it into GET above.
    if (status == 301 && method == "POST")
        return "GET";
    return std::string(method);
}

HttpHeaders redirect_headers(HttpHeaders const& previous, bool crosses_origin, bool method_changed_to_get)
{
    HttpHeaders next = previous;
    if (crosses_origin) {
        for (auto name : credential_headers)
            next.remove(name);
    }
    if (method_changed_to_get) {
        for (auto name : entity_headers)
            next.remove(name);
    }
    return next;
}

}
