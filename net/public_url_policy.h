// net/: fetching strangers' URLs safely: which URLs and addresses are public, proxy
// settings, DNS over HTTPS, the pinned HTTP transport, cookies, URL parts; plus the
// log-safe URL forms and stable hashes (url_trace_sanitizer.h) that mail, pipeline
// and app use. It knows no invoice platform: that knowledge is providers/.
#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "net/address_classifier.h"
#include "net/proxy_settings.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallywick::net {

struct PinnedHttpResponse;

// A URL that passed the policy, with the addresses a connection for it may use.
struct ValidatedPublicUrl {
    std::string url;  // normalised: scheme, canonical host, named port, path, query
    std::string host; // canonical host name or canonical address text
    int port { 0 };   // effective port
    std::vector<std::string> resolved_addresses;
    std::vector<std::string> public_addresses; // tried in this order
    std::optional<ProxyEndpoint> proxy_endpoint;

    // "proxy" when a proxy endpoint is set, else "direct".
    std::string transport_mode() const;
    // url, host, port, resolved_addresses, public_addresses, transport_mode.
    core::Json to_json() const;
    bool operator==(ValidatedPublicUrl const&) const = default;
};

// Refusal of a URL, a redirect or a connected peer. An invalid-value failure:
// message "URL_POLICY_REJECTED: {reason}; url={safe_url}".
class PublicUrlPolicyError : public core::Failure {
public:
    PublicUrlPolicyError(std::string reason, std::string_view url);

    std::string const& reason() const { return m_reason; }
    std::string const& safe_url() const { return m_safe_url; }

private:
    PublicUrlPolicyError(std::string reason, std::string safe_url, int);

    std::string m_reason;
    std::string m_safe_url;
};

// The peer a response was received from.
struct ConnectedPeer {
    std::string address;
    std::optional<int> port;
};

using PeerGetter = std::function<ConnectedPeer(PinnedHttpResponse const&)>;

struct HostPort {
    std::string host;
    int port { 0 };
};

struct SchemeHostPort {
    std::string scheme;
    std::string host;
    int port { 0 };
};

// Every item is optional; empty callables take the defaults.
struct PublicUrlPolicyOptions {
    Resolver system_resolver;
    Resolver public_resolver; // default: a CachedDohResolver with its defaults
    PeerGetter peer_getter;   // default: the peer the transport recorded
    ProxySpecification proxy { ProxySpecification::automatic() };
    Resolver proxy_resolver;  // default: the system resolver
    ProxyBypassChecker proxy_bypass; // default: the environment's no-proxy rule
    std::vector<HostPort> allowed_host_ports; // https hosts allowed a non-default port
    // Test seam: which addresses count as public. Production code never sets it.
    std::shared_ptr<AddressClassifier const> address_classifier;
};

// Decides whether a URL from a mail or a page may be fetched and to which addresses a
// connection for it may go. Immutable after construction and safe to share between
// threads (the DNS-over-HTTPS cache has its own lock).
class PublicUrlPolicy {
public:
    // Throws when a configured proxy has a port that is no number or a host name that
    // cannot be resolved.
    explicit PublicUrlPolicy(PublicUrlPolicyOptions options = {});

    ValidatedPublicUrl validate(std::string_view url,
        std::vector<SchemeHostPort> const& allowed_scheme_host_ports = {}) const;

    // Resolves the location (empty when absent) against current.url by RFC 3986 and
    // validates the result, with no per-call exceptions.
    ValidatedPublicUrl resolve_redirect(ValidatedPublicUrl const& current, std::string_view location) const;

    // Log-safe form: scheme://host[:named port]/<redacted>, or "<invalid-url>".
    static std::string sanitize(std::string_view url);

    // Each returns the canonical peer address text or throws PublicUrlPolicyError.
    std::string verify_response_peer(PinnedHttpResponse const& response, ValidatedPublicUrl const& validated) const;
    std::string verify_peer_address(ConnectedPeer const& peer, ValidatedPublicUrl const& validated) const;
    // A mapping with "ipAddress" (or "address") and "port", a sequence
    // [address, port], or a bare address text.
    std::string verify_peer_address(core::Json const& peer, ValidatedPublicUrl const& validated) const;
    // Null or absent peer information fails with "browser connected peer could not be verified".
    std::string verify_browser_peer(core::Json const& peer, ValidatedPublicUrl const& validated) const;

    std::map<std::string, ProxyEndpoint> const& proxy_endpoints() const { return m_proxy_endpoints; }
    AddressClassifier const& address_classifier() const { return *m_classifier; }
    std::shared_ptr<AddressClassifier const> shared_address_classifier() const { return m_classifier; }

private:
    std::optional<ProxyEndpoint> proxy_for(std::string const& scheme, std::string const& host) const;
    bool is_public(std::string_view address) const;

    Resolver m_system_resolver;
    Resolver m_public_resolver;
    PeerGetter m_peer_getter;
    ProxyBypassChecker m_proxy_bypass;
    std::vector<HostPort> m_allowed_host_ports;
    std::shared_ptr<AddressClassifier const> m_classifier;
    std::map<std::string, ProxyEndpoint> m_proxy_endpoints;
};

}
