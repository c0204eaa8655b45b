/*
 * Fetches a URL one hop at a time, so that each redirect target passes the policy before it is
 * requested. request_public() drives the loop: it sends the request, reads the redirect location,
 * picks the next target and adjusts method, headers and body for it. When the legacy chain is
 * enabled, a Chain record tracks its progress and chain_redirect() has the first say on the
 * target; if it returns nothing, the policy's ordinary redirect handling decides.
 */
#include "net/guarded_public_request.h"

#include "core/ascii.h"
#include "net/ip_address.h"
#include "net/redirect_rules.h"
#include "net/url_components.h"
#include "net/url_parts.h"

#include <algorithm>

namespace tallywick::net {

namespace {

constexpr std::string_view entry_path = "/invoice/qd/download/getInvoiceFile";
constexpr std::string_view legacy_path = "/qd/download/getInvoiceFile";
constexpr std::string_view format_path = "/format/d";
constexpr int legacy_port = 7100;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Stage 0 is before the handover, 1 the plain-HTTP hop on port 7100, 2 the format host. The stage
// only rises, either through 1 or straight from 0 to 2. hosts points into the options held by
// request_public(), so legacy_chain must stay in place while the record is used.
struct Chain {
    LegacyDownloadChain const* hosts { nullptr };
    QueryPairs entry_query;
    int stage { 0 };

    bool is_api_host(std::string_view host) const
    {
        return std::find(hosts->api_hosts.begin(), hosts->api_hosts.end(), core::ascii_lower(host)) != hosts->api_hosts.end();
    }
};

QueryPairs pairs_of(UrlComponents const& parts)
{
    return url_parts::query_pairs(parts.query);
}

bool is_public_literal(PublicUrlPolicy const& policy, std::string_view host)
{
    auto address = IpAddress::parse(host);
    return address && policy.address_classifier().is_public_unicast(*address);
}

// Whether the validated target has the shape the chain expects at its stage.
bool has_stage_shape(PublicUrlPolicy const& policy, Chain const& chain, ValidatedPublicUrl const& target)
{
    auto split = split_url(target.url);
    if (!split.components)
        return false;
    auto const& parts = *split.components;
    switch (chain.stage) {
    case 0: {
        auto fptqm = url_parts::query_value(pairs_of(parts), "fptqm");
        return parts.scheme == "https" && chain.is_api_host(target.host) && (!parts.port || *parts.port == 443)
            && parts.path == entry_path && fptqm && !fptqm->empty();
    }
    case 1:
        // The two pair lists must be equal element by element, order included, so a missing or
        // extra pair fails.
        return parts.scheme == "http" && is_public_literal(policy, target.host) && target.port == legacy_port
            && parts.path == legacy_path && pairs_of(parts) == chain.entry_query;
    default:
        return parts.scheme == "https" && target.host == chain.hosts->format_host && target.port == 443
            && parts.path == format_path;
    }
}

// The next target of a chain hop, or nothing when the hop is not one the chain
// handles (it is then an ordinary redirect).
std::optional<ValidatedPublicUrl> chain_redirect(PublicUrlPolicy const& policy, Chain& chain, ValidatedPublicUrl const& current,
    std::string_view location)
{
    auto current_parts = split_url(current.url).components;
    if (!current_parts)
        return std::nullopt;
    auto resolved = resolve_url_reference(current.url, location);
    std::optional<UrlComponents> next;
    if (resolved)
        next = split_url(*resolved).components;

    // Once an API host redirects at stage 0, there are just two ways on: the format address over
    // https, or port 7100 on a public address literal with the entry query unchanged. Any other
    // target throws instead of passing as an ordinary redirect.
    if (chain.stage == 0 && current_parts->scheme == "https" && chain.is_api_host(current.host)) {
        if (next && next->scheme == "https" && core::ascii_lower(next->host) == chain.hosts->format_host
            && (!next->port || *next->port == 443) && next->path == format_path) {
            auto validated = policy.validate(*resolved);
            chain.stage = 2;
            return validated;
        }
        if (!next || !IpAddress::parse(next->host))
            throw PublicUrlPolicyError("fpyun legacy redirect must use a public literal address", resolved.value_or(std::string(location)));
        if (next->scheme != "http" || next->port != legacy_port || next->path != legacy_path
            || !is_public_literal(policy, next->host) || pairs_of(*next) != chain.entry_query)
            throw PublicUrlPolicyError("fpyun legacy redirect contract mismatch", *resolved);
        // The extra argument names just this scheme, address and port. The stage moves only after
        // validation has returned.
        auto validated = policy.validate(*resolved, { SchemeHostPort { "http", next->host, legacy_port } });
        chain.stage = 1;
        return validated;
    }
    if (chain.stage == 1 && current_parts->scheme == "http" && current.port == legacy_port) {
        if (!next || next->scheme != "http" || core::ascii_lower(next->host) != chain.hosts->format_host
            || (next->port && *next->port != 80) || next->path != format_path)
            throw PublicUrlPolicyError("fpyun legacy handoff contract mismatch", resolved.value_or(std::string(location)));
        // The https address is written out and validated afresh: a validated record is
        // never patched into another one.
        std::string https = "https://" + chain.hosts->format_host + next->path;
        if (!next->query.empty())
            https += "?" + next->query;
        auto validated = policy.validate(https);
        chain.stage = 2;
        return validated;
    }
    return std::nullopt;
}

}

PinnedHttpResponse request_public(PinnedHttpTransport& transport, PublicUrlPolicy const& policy, HttpSession& session,
    std::string_view url, int max_redirects, GuardedRequestOptions options)
{
    auto current = policy.validate(url);
    std::optional<Chain> chain;
    if (options.allow_fpyun_legacy_redirect) {
        if (!options.legacy_chain)
            throw core::InvalidArgument("the legacy redirect chain needs its hosts");
        chain = Chain { &*options.legacy_chain, {}, 0 };
        // The first URL's query is what the port 7100 hop has to repeat, even if ordinary
        // redirects come before the API host.
        if (auto parts = split_url(current.url).components)
            chain->entry_query = pairs_of(*parts);
    }
    std::string method = core::ascii_upper(options.method.empty() ? "GET" : options.method);
    bool suppress = false;
    // The limit counts redirects, not requests: 10 permits 11 requests, and 0 permits one request
    // whose redirect is an error.
    for (int hop = 0; hop <= max_redirects; ++hop) {
        // Headers and body are copied, not moved, since a later hop may have to send them again.
        PinnedRequestOptions request;
        request.method = method;
        request.headers = options.headers;
        request.data_bytes = options.data_bytes;
        request.data_fields = options.data_fields;
        request.json = options.json;
        request.files = options.files;
        request.params = options.params;
        request.timeout_seconds = options.timeout_seconds;
        request.max_response_bytes = options.max_response_bytes;
        request.suppress_auth = suppress;
        request.allow_direct_source_fallback
            = chain && options.allow_direct_source_fallback && has_stage_shape(policy, *chain, current);
        auto response = transport.request(session, current, request);

        auto location = redirect_location(response.status_code, response.headers);
        if (!location) {
            // The plain-HTTP hop exists only to hand over; an answer of its own is
            // not the contract.
            if (chain && chain->stage == 1)
                throw PublicUrlPolicyError("fpyun legacy handoff contract mismatch", current.url);
            return response;
        }
        // Tested before the redirect limit, so the chain's own reason is reported even on the last
        // permitted hop.
        if (chain && chain->stage == 2)
            throw PublicUrlPolicyError("fpyun final download must not redirect", current.url);
        if (hop == max_redirects)
            throw PublicUrlPolicyError("too many redirects", current.url);

        std::optional<ValidatedPublicUrl> next;
        if (chain)
            next = chain_redirect(policy, *chain, current, *location);
        if (!next)
            next = policy.resolve_redirect(current, *location);

        std::string next_method = redirect_method(method, response.status_code);
        bool changed_to_get = next_method != method && next_method == "GET";
        // Compared while current still holds the hop just answered. suppress is never cleared
        // afterwards: going from origin A to B and back to A, the third request still has
        // suppress_auth set.
        bool crosses = origin_of(current) != origin_of(*next);
        options.headers = redirect_headers(options.headers, crosses, changed_to_get);
        if (crosses)
            suppress = true;
        options.params.clear();
        // When the method does not change to GET the body stays, so a POST that remains a POST is
        // sent in full to the next target.
        if (changed_to_get) {
            options.data_bytes.reset();
            options.data_fields.clear();
            options.json.reset();
            options.files.clear();
        }
        method = std::move(next_method);
        current = std::move(*next);
    }
    // Reached only with a negative max_redirects, when the loop does not run and nothing is sent;
    // otherwise the last hop returns or throws inside the loop.
    throw PublicUrlPolicyError("too many redirects", current.url);
}

}
