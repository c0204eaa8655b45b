/*
 * Turns a link as written in a mail into the URL that the link rules should judge. Text steps come
 * first: stripping, adding https to a scheme-relative link and unwrapping a download URL carried
 * in the query. Only a link that is still a bwjf short link costs network requests, when
 * BwjfShortLinkExpander follows its redirects through a URL policy and a hop sender, falling back
 * on the original link if that fails. LinkNormalizer runs the same steps but remembers expansions
 * and limits how many distinct ones it asks for.
 */
#include "mail/link_normalizer.h"

#include "core/failure.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "providers/provider_hosts.h"
#include "net/url_components.h"
#include "net/url_parts.h"
#include "net/url_trace_sanitizer.h"
#include "mail/decision_tables.h"

#include <algorithm>

namespace tallywick::mail {

namespace {

std::string strip(std::string_view text) { return core::python_strip(text); }

bool is_http_url_with_host(std::string_view url)
{
    // The authority as written must be there: the parser reads "https:///x" as host "x".
    if (net::url_parts::raw_authority(url).empty())
        return false;
    auto split = net::split_url(url);
    return (split.scheme == "http" || split.scheme == "https") && split.components && !split.components->host.empty();
}

// Other 3xx answers, such as 300 and 304, end the walk like an ordinary page.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Why an expansion was given up, for the warning.
class ShortLinkExpansionError : public core::Failure {
public:
    // Thrown and caught within expand; it exists to give the warning a type name.
    ShortLinkExpansionError(std::string type_name, std::string text)
        : core::Failure(std::move(type_name), "", "", std::move(text))
    {
    }
};

std::string error_type_of(std::exception_ptr const& error) { return core::describe_exception(error).type_name; }

}

std::optional<std::string> nested_download_link(std::string_view url)
{
    // Form decoding first ("+" is a blank only here), then one more percent-decoding.
    for (auto const& [name, value] : net::url_parts::query_pairs(net::url_parts::raw_query(url))) {
        if (core::unicode_lower(name) != "pdfurl")
            continue;
        std::string candidate = strip(net::url_parts::percent_decode(value, false));
        if (is_http_url_with_host(candidate))
            return candidate;
    }
    return std::nullopt;
}

// Tokens are looked for anywhere in the lower-cased URL, host and query included, so the table
// must hold them in lower case.
bool looks_like_invoice_url(std::string_view url)
{
    std::string stripped = strip(url);
    auto split = net::split_url(stripped);
    if (split.scheme != "http" && split.scheme != "https")
        return false;
    std::string lowered = core::unicode_lower(stripped);
    return std::any_of(decision_tables::INVOICE_URL_TOKENS.begin(), decision_tables::INVOICE_URL_TOKENS.end(),
        [&](std::string_view token) { return lowered.find(token) != std::string::npos; });
}

bool is_bwjf_short_link(std::string_view url)
{
    auto split = net::split_url(strip(url));
    if (!split.components)
        return false;
    std::string host = core::unicode_lower(split.components->host);
    if (!providers::provider_hosts::host_in(providers::provider_hosts::bwjf.signed_invoice_hosts, host))
        return false;
    std::vector<std::string> segments;
    std::string_view path = split.components->path;
    size_t begin = 0;
    // Empty segments are skipped, so "/u/ab" and "//u//ab/" both give two, while "/u" and
    // "/u/ab/c" fail the count. The loop also runs once at begin == size, finds nothing, and ends
    // because begin then moves past the size.
    while (begin <= path.size()) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > begin)
            segments.emplace_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    return segments.size() == 2 && core::unicode_lower(segments[0]) == "u";
}

// ---- Expansion ----------------------------------------------------------------------

BwjfShortLinkExpander::BwjfShortLinkExpander(ShortLinkExpanderOptions options)
    : m_options(std::move(options))
{
    // Checked at construction so that a missing part does not surface as a failed expansion later.
    // The default clock is steady, so changes of the wall clock do not stretch or cut the
    // deadline.
    if (!m_options.policy || !m_options.send_hop)
        throw core::InvalidArgument("BwjfShortLinkExpander needs a URL policy and a hop sender");
    if (!m_options.clock)
        m_options.clock = [] { return std::chrono::steady_clock::now(); };
}

// Gives a new URL only if at least one redirect was followed and the end of the chain carries a
// nested download link or looks like an invoice. In the other cases the stripped original comes
// back.
std::string BwjfShortLinkExpander::expand(std::string_view url)
{
    std::string original = strip(url);
    try {
        auto const started = m_options.clock();
        auto const deadline = started + m_options.deadline;
        // The start goes through validate and each later target through resolve_redirect before
        // send_hop gets it; keep that order when changing the loop. The clock is already running,
        // so validation counts against the deadline.
        net::ValidatedPublicUrl current = m_options.policy->validate(original);
        net::HttpSession session; // one per expansion, gone with it
        int redirects = 0;
        while (true) {
            auto const now = m_options.clock();
            if (now >= deadline)
                throw ShortLinkExpansionError("ShortLinkDeadlineExceeded", "short-link expansion ran out of time");
            double left = std::chrono::duration<double>(deadline - now).count();

            net::PinnedRequestOptions request;
            request.method = "GET";
            request.headers.set("User-Agent", SHORT_LINK_USER_AGENT);
            // A hop gets no more than the time left: with a 10 second hop timeout and 3 seconds to
            // the deadline it gets 3.
            request.timeout_seconds = std::min(m_options.hop_timeout_seconds, left);
            request.max_response_bytes = m_options.max_response_bytes;
            // Only the status and the Location header are used.
            request.read_body = false;

            RedirectAnswer answer = m_options.send_hop(session, current, request);
            // A redirect status without a Location is taken as the end of the chain, not as an
            // error.
            std::string location = strip(answer.location);
            if (!is_redirect(answer.status_code) || location.empty())
                break;
            // With a limit of 5 the fifth redirect is followed and the sixth raises, which gives
            // up the whole expansion.
            if (++redirects > m_options.max_redirects)
                throw ShortLinkExpansionError("TooManyRedirects", "short link redirects more often than allowed");
            current = m_options.policy->resolve_redirect(current, location);
        }
        if (redirects == 0)
            return original;
        if (auto nested = nested_download_link(current.url))
            return *nested;
        // A chain that ends on some other page, such as a login form, must not replace the link.
        if (looks_like_invoice_url(current.url))
            return current.url;
        return original;
    } catch (std::exception const&) {
        // The policy, the transport and the hop sender raise core::Failure types (and the
        // socket layer std::system_error); a failed expansion keeps the link as written.
        core::log_warning("Failed to expand bwjf shortlink " + net::sanitize_url_for_log(original) + " ("
            + error_type_of(std::current_exception()) + ")");
        return original;
    }
}

RedirectHopSender BwjfShortLinkExpander::transport_hop_sender(std::shared_ptr<net::PinnedHttpTransport> transport)
{
    if (!transport)
        throw core::InvalidArgument("transport_hop_sender needs a transport");
    // The sender shares ownership of the transport and keeps it alive. A missing Location becomes
    // "", which expand reads as the end of the chain.
    return [transport = std::move(transport)](net::HttpSession& session, net::ValidatedPublicUrl const& target,
               net::PinnedRequestOptions const& options) {
        net::PinnedHttpResponse response = transport->request(session, target, options);
        return RedirectAnswer { response.status_code, response.headers.value_or("Location", "") };
    };
}

BwjfShortLinkExpander& BwjfShortLinkExpander::process_wide()
{
    // Built on first use and kept for the process: every expansion shares the policy's
    // DNS cache and the transport's connection pools.
    static BwjfShortLinkExpander expander = [] {
        ShortLinkExpanderOptions options;
        options.policy = std::make_shared<net::PublicUrlPolicy const>();
        options.send_hop = transport_hop_sender(std::make_shared<net::PinnedHttpTransport>());
        return BwjfShortLinkExpander(std::move(options));
    }();
    return expander;
}

// ---- Normalisation ------------------------------------------------------------------

// A scheme-relative href ("//host/path") is opened by mail clients as https; left
// without its scheme, no host rule would see its host.
static std::string with_link_scheme(std::string stripped)
{
    if (stripped.size() > 2 && stripped[0] == '/' && stripped[1] == '/' && stripped[2] != '/')
        return "https:" + stripped;
    return stripped;
}

// A nested link is taken before the short-link test and so needs no request. Nothing is remembered
// between calls.
std::string normalize_invoice_link_candidate(std::string_view url, LinkExpander& expander)
{
    std::string stripped = with_link_scheme(strip(url));
    if (auto nested = nested_download_link(stripped))
        return *nested;
    if (is_bwjf_short_link(stripped))
        return expander.expand(stripped);
    return stripped;
}

// Repeats the steps of normalize_invoice_link_candidate around a memory; keep the two in step.
std::string LinkNormalizer::normalize(std::string_view href)
{
    std::string stripped = with_link_scheme(strip(href));
    if (auto nested = nested_download_link(stripped))
        return *nested;
    if (!is_bwjf_short_link(stripped))
        return stripped;
    // The result is stored even when it equals the link, so a short link whose expansion failed
    // and came back unchanged is not requested again.
    auto known = m_expanded.find(stripped);
    if (known != m_expanded.end())
        return known->second;
    // Comes after the lookup, so known links keep their expansion at the limit. With a limit of 2,
    // A and B are expanded, a second A is answered from memory and C stays as written; C is not
    // stored, so the warning repeats when it recurs.
    if (m_expanded.size() >= m_max_distinct_expansions) {
        core::log_warning("Kept bwjf shortlink unexpanded: this run reached its expansion limit; "
            + net::sanitize_url_for_log(stripped));
        return stripped;
    }
    std::string expanded = m_expander.expand(stripped);
    m_expanded.emplace(stripped, expanded);
    return expanded;
}

}
