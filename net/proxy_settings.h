#pragma once

#include "core/failure.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Which proxy a fetch goes through: the configured or environment proxy values, the
// no-proxy rule, and the system resolver that names a proxy's addresses. The public
// URL policy reads them once when it is built.
namespace tallywick::net {

// Where a connection goes when a proxy is in force.
struct ProxyEndpoint {
    std::string host;                   // lower case, as configured
    int port { 0 };                     // 1 to 65535
    std::vector<std::string> addresses; // canonical, deduplicated, non-empty
    std::string scheme { "http" };      // "http" or "https"

    bool matches(std::string_view address, int port) const;
    bool operator==(ProxyEndpoint const&) const = default;
};

// (host, port) -> address texts, in the resolver's order; throws a std::exception on
// failure (the policy refuses the URL whatever the resolver's failure is).
using Resolver = std::function<std::vector<std::string>(std::string const& host, int port)>;

// The operating system's resolver could not name the host's addresses.
class NameResolutionError : public core::Failure {
public:
    explicit NameResolutionError(std::string text)
        : core::Failure("NameResolutionError", "", "", std::move(text))
    {
    }
};

// The operating system's resolver: stream-socket addresses of the host at that port.
// Throws NameResolutionError.
std::vector<std::string> system_resolve(std::string const& host, int port);

// true when the host bypasses the proxy.
using ProxyBypassChecker = std::function<bool(std::string const& host)>;

// A configured proxy: an endpoint, a (host, port) pair (scheme http), or a proxy URL
// text ("http://" is put in front of a text without "://").
using ProxyValue = std::variant<ProxyEndpoint, std::pair<std::string, int>, std::string>;

class ProxySpecification {
public:
    // The system proxy configuration (on Linux the http_proxy and https_proxy
    // environment variables, lower case before upper case).
    static ProxySpecification automatic();
    static ProxySpecification none();
    static ProxySpecification single(ProxyValue value);
    static ProxySpecification per_scheme(std::map<std::string, ProxyValue> values);

    bool is_automatic() const { return m_automatic; }
    std::map<std::string, ProxyValue> const& values() const { return m_values; }

private:
    bool m_automatic { true };
    std::map<std::string, ProxyValue> m_values;
};

// The system proxy values of the environment for "http" and "https" (non-empty only).
std::map<std::string, std::string> environment_proxies();
// The environment's no-proxy rule ("*", or comma-separated names matching the host
// and its sub-domains); false when no list is set.
bool environment_proxy_bypass(std::string const& host);

// The endpoint a proxy value names, its host's addresses resolved with resolver;
// nullopt for an empty text, another scheme, no host, a port outside 1..65535 or no
// address. Throws core::InvalidArgument for a text that is no URL or a port that is
// no number, and whatever resolver throws.
std::optional<ProxyEndpoint> parse_proxy_value(ProxyValue const& value, Resolver const& resolver);

}
