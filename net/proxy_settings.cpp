/*
 * Turns a configured proxy value into an endpoint with canonical addresses, and reads the proxy
 * and no-proxy environment variables. A value goes through parse_proxy_value, which sorts out its
 * three forms, and then make_endpoint, which checks host and port and fills in the addresses
 * through the caller's resolver. ProxySpecification just carries the choice between the
 * environment and explicit values; parsing and resolving happen when its reader passes the values
 * on. Nothing is cached here, so each reading of the environment sees its current state.
 */
#include "net/proxy_settings.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "net/ip_address.h"
#include "net/url_components.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tallywick::net {

namespace {

void append_unique(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(std::move(value));
}

std::optional<ProxyEndpoint> make_endpoint(std::string host, int port, std::string scheme, Resolver const& resolver)
{
    if (host.empty() || port < 1 || port > 65535)
        return std::nullopt;
    ProxyEndpoint endpoint;
    endpoint.host = core::ascii_lower(host);
    endpoint.port = port;
    endpoint.scheme = std::move(scheme);
    // An address literal skips the resolver: "[::1]" is parsed as "::1", and host and sole address
    // both take the canonical text.
    std::string_view literal = endpoint.host;
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    if (auto address = IpAddress::parse(literal)) {
        endpoint.host = address->to_string();
        endpoint.addresses = { address->to_string() };
        return endpoint;
    }
    // Answers that are no address are dropped without failing the endpoint. The rest are stored in
    // canonical form because matches() compares text.
    for (auto const& text : resolver(endpoint.host, port)) {
        if (auto canonical = canonical_address_text(text))
            append_unique(endpoint.addresses, *canonical);
    }
    if (endpoint.addresses.empty())
        return std::nullopt;
    return endpoint;
}

}

// Compares strings, so address must come in canonical form; another spelling of the same address
// does not match.
bool ProxyEndpoint::matches(std::string_view address, int other_port) const
{
    return other_port == port && std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

std::optional<ProxyEndpoint> parse_proxy_value(ProxyValue const& value, Resolver const& resolver)
{
    // A ready endpoint passes through unchecked, so its maker must supply a valid port and
    // canonical addresses.
    if (auto const* endpoint = std::get_if<ProxyEndpoint>(&value))
        return *endpoint;
    if (auto const* pair = std::get_if<std::pair<std::string, int>>(&value))
        return make_endpoint(pair->first, pair->second, "http", resolver);

    std::string text = core::python_strip(std::get<std::string>(value));
    if (text.empty())
        return std::nullopt;
    if (text.find("://") == std::string::npos)
        text = "http://" + text;
    auto split = split_url(text);
    if (split.scheme != "http" && split.scheme != "https")
        return std::nullopt;
    // A missing host counts as "no proxy", but other split failures throw: returning nullopt for
    // them would leave the scheme without its proxy unnoticed.
    if (!split.components) {
        if (split.error == UrlSplitError::NoHost)
            return std::nullopt;
        throw core::InvalidArgument("proxy setting could not be parsed");
    }
    auto const& parts = *split.components;
    if (parts.port_invalid)
        throw core::InvalidArgument("proxy port is not a valid number");
    int port = parts.port.value_or(split.scheme == "https" ? 443 : 80);
    return make_endpoint(parts.host, port, split.scheme, resolver);
}

std::vector<std::string> system_resolve(std::string const& host, int port)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        throw NameResolutionError(std::string("name resolution failed: ") + gai_strerror(rc));
    // Takes ownership after the error check, as found is set on success alone, and frees the list
    // even if building a string throws.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    std::vector<std::string> out;
    for (auto* item = found; item; item = item->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(item->ai_addr, item->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            out.emplace_back(text);
    }
    return out;
}

ProxySpecification ProxySpecification::automatic()
{
    return ProxySpecification {};
}

// The value map is empty here just as in automatic(), so readers must ask is_automatic() before
// they look at values().
ProxySpecification ProxySpecification::none()
{
    ProxySpecification spec;
    spec.m_automatic = false;
    return spec;
}

ProxySpecification ProxySpecification::single(ProxyValue value)
{
    ProxySpecification spec;
    spec.m_automatic = false;
    spec.m_values.emplace("http", value);
    spec.m_values.emplace("https", std::move(value));
    return spec;
}

ProxySpecification ProxySpecification::per_scheme(std::map<std::string, ProxyValue> values)
{
    ProxySpecification spec;
    spec.m_automatic = false;
    spec.m_values = std::move(values);
    return spec;
}

// The lower-case variable wins when it is set at all (an empty one means "none").
static std::optional<std::string> environment_value(std::string const& lower_name)
{
    if (char const* lower = std::getenv(lower_name.c_str()))
        return std::string(lower);
    std::string upper = lower_name;
    for (auto& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (char const* value = std::getenv(upper.c_str()))
        return std::string(value);
    return std::nullopt;
}

std::map<std::string, std::string> environment_proxies()
{
    std::map<std::string, std::string> out;
    for (std::string scheme : { "http", "https" }) {
        auto value = environment_value(scheme + "_proxy");
        // A blank lower-case variable still hides the upper-case one, so the scheme then gets no
        // entry. Other values keep their outer blanks for parse_proxy_value to strip.
        if (value && !core::python_strip(*value).empty())
            out[scheme] = *value;
    }
    return out;
}

bool environment_proxy_bypass(std::string const& host)
{
    auto no_proxy = environment_value("no_proxy");
    if (!no_proxy)
        return false;
    // "*" has this meaning only as the whole value; inside a list it is compared like a name.
    if (core::python_strip(*no_proxy) == "*")
        return true;
    std::string name = core::ascii_lower(host);
    std::string host_only = name;
    // A port is cut off only after a single colon: "example.com:8080" gives "example.com", while
    // "::1" stays whole.
    if (!name.empty() && name.front() != '[') {
        auto colon = name.rfind(':');
        if (colon != std::string::npos && name.find(':') == colon)
            host_only = name.substr(0, colon);
    }
    std::string_view list = *no_proxy;
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = core::python_strip(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view {} : list.substr(comma + 1);
        // Leading dots carry no meaning, so ".example.com" equals "example.com"; an entry that is
        // blank or all dots is skipped.
        size_t dots = entry.find_first_not_of('.');
        if (dots == std::string::npos)
            continue;
        entry = core::ascii_lower(entry.substr(dots));
        if (host_only == entry || name == entry)
            return true;
        // The dot in front makes "api.example.com" match the entry "example.com" but keeps
        // "notexample.com" out.
        std::string suffix = "." + entry;
        auto ends_with = [&](std::string const& text) {
            return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (ends_with(host_only) || ends_with(name))
            return true;
    }
    return false;
}

}
