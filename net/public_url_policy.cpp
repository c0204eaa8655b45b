/*
 * Decides whether a URL may be fetched and, once connected, whether the peer is acceptable for it.
 * validate() goes from the text to host, port, rebuilt URL and proxy choice, then gathers
 * addresses: the system resolver's for a direct connection, the public resolver's behind a proxy.
 * resolve_redirect() puts a redirect target through the same validation, and the verify functions
 * judge a peer against the ValidatedPublicUrl that came out of it. The constructor settles
 * resolvers, allowed ports and proxy endpoints once, and the later methods only read them. A
 * refusal is thrown as PublicUrlPolicyError with a log-safe URL.
 */
#include "net/public_url_policy.h"
#include "core/ascii.h"

#include "core/unicode.h"
#include "net/doh_resolver.h"
#include "net/host_name.h"
#include "net/ip_address.h"
#include "net/pinned_http_transport.h"
#include "net/url_components.h"
#include "net/url_trace_sanitizer.h"

#include <algorithm>
#include <stdexcept>

namespace tallywick::net {

namespace {

std::string_view trim_trailing_dots(std::string_view text)
{
    while (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    return text;
}

void append_unique(std::vector<std::string>& list, std::string value)
{
    if (std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(std::move(value));
}

bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex_number(std::string_view text)
{
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    // A bare "0x" counts as a number too, since all_of is true for an empty range.
    return std::all_of(text.begin() + 2, text.end(),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// A last label that URL parsers and resolvers read as a number.
bool ends_in_numeric_label(std::string_view host)
{
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    return all_digits(last) || is_hex_number(last);
}

// A colon here means an IPv6 literal, because canonicalise_host refuses other hosts that contain
// one. Without brackets it would be read as the start of a port.
std::string url_host(std::string const& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The host in the form used for comparing, resolving and rebuilding. When literal is set, text is
// that address's canonical spelling.
struct CanonicalHost {
    std::string text;
    std::optional<IpAddress> literal;
};

// Canonicalises first, then decides whether the host is a literal. A host that only
// turns into an address through decoding or mapping, or whose last label is numeric
// without being a plainly written dotted quad, is refused: other readers of the URL
// would take it for a number.
CanonicalHost canonicalise_host(UrlComponents const& parts, std::string const& url)
{
    if (parts.host.empty())
        throw PublicUrlPolicyError("hostname is required", url);
    CanonicalHost result;
    if (parts.host_is_ipv6) {
        auto address = IpAddress::parse(parts.host);
        if (!address)
            throw PublicUrlPolicyError("hostname is invalid", url);
        result.text = address->to_string();
        result.literal = address;
        return result;
    }
    try {
        result.text = canonical_host_name(parts.host);
    } catch (HostNameError const&) {
        throw PublicUrlPolicyError("hostname is invalid", url);
    }
    // "%" can only come from a decoded "%25": an address with a zone suffix, which a
    // resolver may read as the bare address. A zone names this machine's interface.
    auto percent = result.text.find('%');
    if (percent != std::string::npos) {
        std::string_view base = std::string_view(result.text).substr(0, percent);
        if (IpAddress::parse(base))
            throw PublicUrlPolicyError("literal destination is not globally routable", url);
        if (ends_in_numeric_label(base))
            throw PublicUrlPolicyError("hostname is invalid", url);
    }
    auto literal = IpAddress::parse(result.text);
    if (literal || ends_in_numeric_label(result.text) || result.text.find(':') != std::string::npos) {
        bool written_plainly = literal && literal->is_v4() && literal->to_string() == result.text
            && core::ascii_lower(trim_trailing_dots(parts.host)) == result.text
            && core::ascii_lower(trim_trailing_dots(parts.raw_host)) == result.text;
        if (!written_plainly)
            throw PublicUrlPolicyError("hostname is invalid", url);
        result.literal = literal;
    }
    return result;
}

// Brings a configured host to the same form as CanonicalHost::text, so the two can be compared as
// strings; brackets around an address are optional. On nullopt the constructor throws, while
// validate() treats the entry as no match.
std::optional<std::string> canonical_config_host(std::string_view host)
{
    if (auto address = IpAddress::parse(host))
        return address->to_string();
    std::string_view inner = host;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
        if (auto address = IpAddress::parse(inner.substr(1, inner.size() - 2)))
            return address->to_string();
    }
    try {
        return canonical_host_name(host);
    } catch (HostNameError const&) {
        return std::nullopt;
    }
}

// A port outside 0..65535 is no port: cutting it to an int could turn it into the
// proxy's port.
std::optional<int> json_port(core::Json const& value)
{
    if (value.is_number_unsigned()) {
        // The range is checked on the wide type before the cast: with a 32-bit int, 4294975376
        // (2^32 + 8080) would be cut to 8080.
        auto number = value.get<unsigned long long>();
        return number <= 65535 ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto number = value.get<long long>();
        return number >= 0 && number <= 65535 ? std::optional<int>(static_cast<int>(number)) : std::nullopt;
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // The range test must come first, as casting a double that does not fit an int is
        // undefined. 443.0 passes, 443.5 fails the round trip, and NaN fails the first comparison.
        if (number >= 0 && number <= 65535 && number == static_cast<double>(static_cast<int>(number)))
            return static_cast<int>(number);
        return std::nullopt;
    }
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (all_digits(text) && text.size() <= 5)
            return std::stoi(text);
    }
    return std::nullopt;
}

// Values that are neither text nor null become their JSON text, which leaves the verdict to the
// address parsing in verify_peer_address.
std::string json_text(core::Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return {};
    return value.dump();
}

// Accepts an object, an [address, port] array or a bare address. In an object "ipAddress" wins
// unless it is missing, null or empty; then "address" is used. An absent or unusable port stays
// unset, which verify_peer_address accepts for a direct connection but refuses behind a proxy.
ConnectedPeer peer_from_json(core::Json const& peer)
{
    ConnectedPeer result;
    if (peer.is_object()) {
        auto address = peer.find("ipAddress");
        if (address == peer.end() || address->is_null() || (address->is_string() && address->get_ref<std::string const&>().empty()))
            address = peer.find("address");
        if (address != peer.end())
            result.address = json_text(*address);
        auto port = peer.find("port");
        if (port != peer.end())
            result.port = json_port(*port);
    } else if (peer.is_array()) {
        if (!peer.empty())
            result.address = json_text(peer[0]);
        if (peer.size() > 1)
            result.port = json_port(peer[1]);
    } else {
        result.address = json_text(peer);
    }
    return result;
}

// No peer information: nothing at all, or a mapping or sequence without an address
// (the browser reports an empty remote address for answers it did not fetch itself).
bool is_empty_peer(core::Json const& peer)
{
    if (peer.is_null())
        return true;
    if (peer.is_string() || peer.is_object() || peer.is_array())
        return peer_from_json(peer).address.empty();
    // Numbers and booleans are not "empty": they go on to verify_peer_address and are judged there
    // as address text.
    return false;
}

}

std::string ValidatedPublicUrl::transport_mode() const
{
    return proxy_endpoint ? "proxy" : "direct";
}

// The proxy endpoint itself is left out; transport_mode alone tells that one is in force.
core::Json ValidatedPublicUrl::to_json() const
{
    core::Json out = core::Json::object();
    out["url"] = url;
    out["host"] = host;
    out["port"] = port;
    out["resolved_addresses"] = resolved_addresses;
    out["public_addresses"] = public_addresses;
    out["transport_mode"] = transport_mode();
    return out;
}

// Sanitises the URL before anything is stored, so neither the message nor m_safe_url holds the raw
// text. The extra int just selects the constructor that takes an already sanitised URL.
PublicUrlPolicyError::PublicUrlPolicyError(std::string reason, std::string_view url)
    : PublicUrlPolicyError(std::move(reason), sanitize_url_for_log(url), 0)
{
}

// The base is initialised before the members, so reason and safe_url are still intact when the
// message is built from them; the moves have to stay in the members.
PublicUrlPolicyError::PublicUrlPolicyError(std::string reason, std::string safe_url, int)
    : core::Failure("PublicUrlPolicyError", "", "", "URL_POLICY_REJECTED: " + reason + "; url=" + safe_url)
    , m_reason(std::move(reason))
    , m_safe_url(std::move(safe_url))
{
}

PublicUrlPolicy::PublicUrlPolicy(PublicUrlPolicyOptions options)
    : m_system_resolver(options.system_resolver ? std::move(options.system_resolver) : Resolver(&system_resolve))
    , m_peer_getter(std::move(options.peer_getter))
    , m_proxy_bypass(options.proxy_bypass ? std::move(options.proxy_bypass) : ProxyBypassChecker(&environment_proxy_bypass))
    , m_classifier(options.address_classifier ? std::move(options.address_classifier) : default_address_classifier())
{
    if (options.public_resolver) {
        m_public_resolver = std::move(options.public_resolver);
    } else {
        CachedDohResolverOptions doh;
        // Uses the member, because options.address_classifier has been moved from by now and may
        // have been null to begin with.
        doh.address_classifier = m_classifier;
        // The lambda shares ownership, which keeps the resolver alive as long as the function and
        // lets copies of the function use the same one.
        auto resolver = std::make_shared<CachedDohResolver>(std::move(doh));
        m_public_resolver = [resolver](std::string const& host, int port) { return resolver->resolve(host, port); };
    }
    if (!m_peer_getter) {
        m_peer_getter = [](PinnedHttpResponse const& response) {
            // An empty address is an error here, which verify_response_peer turns into a refusal.
            if (response.peer.address.empty())
                throw core::Failure("PeerUnavailableError", "", "", "connected peer address is unavailable");
            return response.peer;
        };
    }
    // Hosts are stored in canonical form because validate() compares them as strings. One bad
    // entry stops construction, so a mistyped rule does not go unnoticed.
    for (auto const& item : options.allowed_host_ports) {
        auto host = canonical_config_host(item.host);
        if (!host)
            throw core::InvalidArgument("allowed host is invalid");
        m_allowed_host_ports.push_back({ *host, item.port });
    }

    Resolver proxy_resolver = options.proxy_resolver ? std::move(options.proxy_resolver) : Resolver(&system_resolve);
    std::map<std::string, ProxyValue> values;
    if (options.proxy.is_automatic()) {
        for (auto const& [scheme, text] : environment_proxies())
            values.emplace(scheme, text);
    } else {
        values = options.proxy.values();
    }
    // Proxy names are resolved here, once, and verify_peer_address later accepts just these
    // addresses. Keys other than "http" and "https" are ignored, and a value that names no
    // endpoint leaves its scheme direct. Exceptions from parsing or resolving leave the
    // constructor.
    for (auto const& [scheme, value] : values) {
        if (scheme != "http" && scheme != "https")
            continue;
        if (auto endpoint = parse_proxy_value(value, proxy_resolver))
            m_proxy_endpoints.emplace(scheme, std::move(*endpoint));
    }
}

// Text that is no address counts as not public.
bool PublicUrlPolicy::is_public(std::string_view address) const
{
    auto parsed = IpAddress::parse_cutting_zone(address);
    return parsed && m_classifier->is_public_unicast(*parsed);
}

// Looks the proxy up by the scheme of the target URL, not by the proxy's own scheme. nullopt means
// a direct connection.
std::optional<ProxyEndpoint> PublicUrlPolicy::proxy_for(std::string const& scheme, std::string const& host) const
{
    auto it = m_proxy_endpoints.find(scheme);
    if (it == m_proxy_endpoints.end())
        return std::nullopt;
    try {
        if (m_proxy_bypass(host))
            return std::nullopt;
    } catch (std::exception const&) {
        // A failing bypass check (an injected rule may fail in any way) takes the
        // direct path, which has the stricter checks.
        return std::nullopt;
    }
    return it->second;
}

// Checks on the text come first, and no name is looked up until they have passed; a literal
// address needs no lookup. The exceptions widen the port rule alone: the host and address checks
// still apply to a URL they let through.
ValidatedPublicUrl PublicUrlPolicy::validate(std::string_view input, std::vector<SchemeHostPort> const& exceptions) const
{
    std::string text = core::python_strip(input);
    auto split = split_url(text);
    if (split.scheme != "http" && split.scheme != "https")
        throw PublicUrlPolicyError("scheme must be http or https", text);
    if (!split.components) {
        switch (split.error) {
        case UrlSplitError::NoHost:
            throw PublicUrlPolicyError("hostname is required", text);
        case UrlSplitError::BadHost:
            throw PublicUrlPolicyError("hostname is invalid", text);
        case UrlSplitError::BadCredentials:
            throw PublicUrlPolicyError("credentials are not allowed", text);
        default:
            throw PublicUrlPolicyError("URL could not be parsed", text);
        }
    }
    auto const& parts = *split.components;
    std::string const& scheme = split.scheme;
    if (parts.has_userinfo)
        throw PublicUrlPolicyError("credentials are not allowed", text);

    CanonicalHost host = canonicalise_host(parts, text);
    if (host.literal && host.literal->is_v6() && !parts.zone_id.empty()) {
        // A zone names one of this machine's interfaces: never a public destination.
        throw PublicUrlPolicyError("literal destination is not globally routable", text);
    }
    // ".localhost" has 10 characters, so the size test asks for a label in front: "a.localhost"
    // with 11 is refused here.
    if (host.text == "localhost" || (host.text.size() > 10 && host.text.ends_with(".localhost")))
        throw PublicUrlPolicyError("localhost is not allowed", text);

    if (parts.port_invalid)
        throw PublicUrlPolicyError("port is invalid", text);
    // The dereference relies on the scheme check above: only http and https get this far.
    int default_port = *default_port_for_scheme(scheme);
    int port = parts.port.value_or(default_port);
    if (port != default_port) {
        bool allowed = false;
        if (scheme == "https") {
            allowed = std::any_of(m_allowed_host_ports.begin(), m_allowed_host_ports.end(),
                [&](HostPort const& item) { return item.host == host.text && item.port == port; });
        }
        for (auto const& item : exceptions) {
            if (allowed)
                break;
            // An exception whose host is invalid matches nothing; it does not fail the call.
            auto item_host = canonical_config_host(item.host);
            allowed = item_host && core::ascii_lower(item.scheme) == scheme && *item_host == host.text && item.port == port;
        }
        if (!allowed)
            throw PublicUrlPolicyError("port is not allowed", text);
    }

    // Fetchers only ever get this rebuilt URL; it must read back as the same target.
    std::string normalised = scheme + "://" + url_host(host.text) + (parts.port ? ":" + std::to_string(*parts.port) : "")
        + parts.path + (parts.query.empty() ? "" : "?" + parts.query);
    {
        auto again = split_url(normalised);
        if (!again.components)
            throw PublicUrlPolicyError("hostname is invalid", text);
        // Ports are compared as optionals: a named ":443" must come back named, and an omitted
        // port must stay omitted. An empty query has lost its "?" in the rebuilt text and must
        // still compare equal.
        auto const& back = *again.components;
        std::string back_host = back.host_is_ipv6 ? back.host : core::ascii_lower(back.host);
        if (back_host != host.text || back.port != parts.port || back.has_userinfo)
            throw PublicUrlPolicyError("hostname is invalid", text);
        if (back.path != parts.path || back.query != parts.query)
            throw PublicUrlPolicyError("URL could not be parsed", text);
    }

    ValidatedPublicUrl result;
    result.url = normalised;
    result.host = host.text;
    result.port = port;
    // Has to be known before the lookups, because it decides which resolver's answer ends up in
    // public_addresses.
    result.proxy_endpoint = proxy_for(scheme, host.text);

    // Literals must be public whether or not a proxy is in force, and they are their own resolved
    // and public address, so neither resolver is asked.
    if (host.literal) {
        if (!m_classifier->is_public_unicast(*host.literal))
            throw PublicUrlPolicyError("literal destination is not globally routable", text);
        result.resolved_addresses = { host.text };
        result.public_addresses = { host.text };
        return result;
    }

    // Behind a proxy the system resolver's answer is only recorded: a failure is dropped below and
    // the addresses are not tested for being public. For a direct connection the same answer
    // decides.
    bool through_proxy = result.proxy_endpoint.has_value();
    try {
        std::vector<std::string> answer;
        try {
            answer = m_system_resolver(host.text, port);
        } catch (std::exception const&) {
            // Fail closed: whatever the resolver's failure, the URL is refused.
            throw PublicUrlPolicyError("hostname resolution failed", text);
        }
        std::vector<std::string> resolved;
        for (auto const& item : answer) {
            // One unreadable entry rejects the whole answer; skipping it would accept an answer
            // that was only partly understood.
            auto canonical = canonical_address_text(item);
            if (!canonical)
                throw PublicUrlPolicyError("DNS returned an invalid address", text);
            append_unique(resolved, *canonical);
        }
        if (resolved.empty())
            throw PublicUrlPolicyError("hostname did not resolve", text);
        result.resolved_addresses = std::move(resolved);
    } catch (PublicUrlPolicyError const&) {
        // A local proxy set-up may leave the system resolver without an answer.
        if (!through_proxy)
            throw;
        result.resolved_addresses.clear();
    }

    if (!through_proxy) {
        // All addresses must be public: an answer that mixes a public and a private one is
        // refused, not filtered, since a connection could go to either.
        for (auto const& address : result.resolved_addresses) {
            if (!is_public(address))
                throw PublicUrlPolicyError("destination is not globally routable", text);
        }
        result.public_addresses = result.resolved_addresses;
        return result;
    }

    // From here on a proxy is in force. The local answer may be missing or differ from the public
    // one, so public_addresses is filled from the public resolver alone.
    std::vector<std::string> attested;
    try {
        attested = m_public_resolver(host.text, port);
    } catch (std::exception const&) {
        // Fail closed: whatever the attestor's failure, the URL is refused.
        throw PublicUrlPolicyError("public DNS attestation unavailable", text);
    }
    std::vector<std::string> public_addresses;
    // The same all-or-nothing rule as for direct answers: one invalid or non-public entry refuses
    // the URL, and duplicates collapse in canonical form.
    for (auto const& item : attested) {
        auto address = IpAddress::parse_cutting_zone(item);
        if (!address)
            throw PublicUrlPolicyError("DNS returned an invalid address", text);
        if (!m_classifier->is_public_unicast(*address))
            throw PublicUrlPolicyError("public DNS attestation returned a non-public address", text);
        append_unique(public_addresses, address->to_string());
    }
    if (public_addresses.empty())
        throw PublicUrlPolicyError("hostname did not resolve", text);
    result.public_addresses = std::move(public_addresses);
    return result;
}

ValidatedPublicUrl PublicUrlPolicy::resolve_redirect(ValidatedPublicUrl const& current, std::string_view location) const
{
    // Merging rewrites numeric host spellings into dotted quads, so a reference with
    // its own authority has its host judged as written first.
    std::string reference = core::python_strip(location);
    if (reference.find('\0') != std::string::npos)
        throw PublicUrlPolicyError("URL could not be parsed", reference);
    // Stays empty for a relative reference such as "/next", which has no host of its own to judge
    // and goes straight to the merge.
    std::string absolute;
    if (reference.starts_with("//"))
        absolute = split_url(current.url).scheme + ":" + reference;
    else if (split_url(reference).scheme.size() > 0)
        absolute = reference;
    if (!absolute.empty()) {
        auto split = split_url(absolute);
        // A reference with its own scheme or authority stands on its own: when it cannot
        // be split, the merge must not repair it into a URL with a host.
        if (!split.components)
            return validate(absolute);
        if ((split.scheme == "http" || split.scheme == "https") && !split.components->has_userinfo)
            canonicalise_host(*split.components, absolute);
    }
    auto resolved = resolve_url_reference(current.url, location);
    // A reference the resolver cannot merge is validated as it stands, so it is
    // refused with the reason that fits it.
    return validate(resolved ? std::string_view(*resolved) : location);
}

std::string PublicUrlPolicy::sanitize(std::string_view url)
{
    // One log-safe form for the whole program.
    return sanitize_url_for_log(url);
}

// Returns the peer's canonical address or throws. Behind a proxy the peer must be the proxy
// itself, by address and port, as the target is not what the socket is connected to. A direct peer
// only has to be public here; PinnedHttpTransport::request compares it with the planned address.
std::string PublicUrlPolicy::verify_peer_address(ConnectedPeer const& peer, ValidatedPublicUrl const& validated) const
{
    auto address = IpAddress::parse_cutting_zone(peer.address);
    if (!address)
        throw PublicUrlPolicyError("DNS returned an invalid address", validated.url);
    std::string canonical = address->to_string();
    if (validated.proxy_endpoint) {
        // validate() fills public_addresses whenever it returns a proxy, so an empty list means
        // the target was not completed by it.
        if (validated.public_addresses.empty())
            throw PublicUrlPolicyError("public DNS attestation is missing", validated.url);
        // A missing port is refused too, because the address alone does not identify the proxy.
        // matches() compares text, hence the canonical form.
        if (!peer.port || !validated.proxy_endpoint->matches(canonical, *peer.port))
            throw PublicUrlPolicyError("connected peer is not the configured proxy endpoint", validated.url);
        return canonical;
    }
    if (!m_classifier->is_public_unicast(*address))
        throw PublicUrlPolicyError("direct connected peer is not globally routable", validated.url);
    return canonical;
}

std::string PublicUrlPolicy::verify_peer_address(core::Json const& peer, ValidatedPublicUrl const& validated) const
{
    return verify_peer_address(peer_from_json(peer), validated);
}

std::string PublicUrlPolicy::verify_browser_peer(core::Json const& peer, ValidatedPublicUrl const& validated) const
{
    // Gives an absent browser peer its own reason; otherwise it would fail the address parsing and
    // be reported as a DNS problem.
    if (is_empty_peer(peer))
        throw PublicUrlPolicyError("browser connected peer could not be verified", validated.url);
    return verify_peer_address(peer, validated);
}

// Reads the peer through m_peer_getter, which the options may replace, and then applies the same
// rules as for any other peer.
std::string PublicUrlPolicy::verify_response_peer(PinnedHttpResponse const& response, ValidatedPublicUrl const& validated) const
{
    ConnectedPeer peer;
    try {
        peer = m_peer_getter(response);
    } catch (std::exception const&) {
        // Fail closed: a peer that cannot be read is a peer that cannot be verified.
        throw PublicUrlPolicyError("connected peer could not be verified", validated.url);
    }
    return verify_peer_address(peer, validated);
}

}
