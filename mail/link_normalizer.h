#pragma once

#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What a body link becomes before it is decided: the download link nested in a
// "pdfurl" parameter, the target of a bwjf short link, or the stripped link itself.
namespace tallywick::mail {

// The first query parameter named "pdfurl" (any case) whose value, form-decoded,
// percent-decoded once more and stripped, is an http(s) URL with a host.
std::optional<std::string> nested_download_link(std::string_view url);

// http(s) and the lower-cased URL holds an invoice-URL token ("pdfurl=",
// "downsigninvoice", "fphm=", "jflx=", "sign=").
bool looks_like_invoice_url(std::string_view url);

// A link on the bwjf signed-invoice host whose path is "/u/<code>" ("u" in any case).
bool is_bwjf_short_link(std::string_view url);

// Turns a short link into the link to use; never throws, the stripped input on any
// failure.
class LinkExpander {
public:
    virtual ~LinkExpander() = default;
    virtual std::string expand(std::string_view url) = 0;
};

// The answer to one redirect hop: status and Location (empty when absent).
struct RedirectAnswer {
    int status_code { 0 };
    std::string location;
};

// Sends one GET for a validated URL with the given options (headers only), in the
// expansion's own session.
using RedirectHopSender = std::function<RedirectAnswer(net::HttpSession& session,
    net::ValidatedPublicUrl const& target, net::PinnedRequestOptions const& options)>;

struct ShortLinkExpanderOptions {
    std::shared_ptr<net::PublicUrlPolicy const> policy;
    RedirectHopSender send_hop;
    int max_redirects { 5 };
    double hop_timeout_seconds { 5.0 };
    std::int64_t max_response_bytes { 65536 };
    // Wall-clock bound of one whole expansion; each hop gets at most what is left.
    std::chrono::milliseconds deadline { std::chrono::seconds(12) };
    // Test seam for the deadline; steady_clock::now when empty.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

inline constexpr char SHORT_LINK_USER_AGENT[]
    = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/122.0.0.0 Safari/537.36";

// Follows a bwjf short link's redirects through the URL policy: every target is
// validated before it is requested, bodies are never read, at most max_redirects
// redirects (one more abandons the walk). The final location gives its nested
// download link, else itself when it looks like an invoice URL, else the input stays.
class BwjfShortLinkExpander final : public LinkExpander {
public:
    explicit BwjfShortLinkExpander(ShortLinkExpanderOptions options);

    // The process-wide policy and pinned transport, created on first use and shared;
    // every expansion opens a fresh HTTP session.
    static BwjfShortLinkExpander& process_wide();

    // A hop sender over a pinned transport.
    static RedirectHopSender transport_hop_sender(std::shared_ptr<net::PinnedHttpTransport> transport);

    std::string expand(std::string_view url) override;

private:
    ShortLinkExpanderOptions m_options;
};

// Normalises the hrefs of one run; identical short links are expanded once.
// Used by the harvesting thread only.
class LinkNormalizer {
public:
    // Each expansion may take up to its deadline, so a hostile mailbox full of distinct
    // short links must not be able to hold a run for hours: past this many distinct
    // expansions in one run a short link is kept as written, as when expansion fails.
    static constexpr size_t MAX_DISTINCT_EXPANSIONS = 50;

    explicit LinkNormalizer(LinkExpander& expander, size_t max_distinct_expansions = MAX_DISTINCT_EXPANSIONS)
        : m_expander(expander)
        , m_max_distinct_expansions(max_distinct_expansions)
    {
    }

    std::string normalize(std::string_view href);

private:
    LinkExpander& m_expander;
    size_t m_max_distinct_expansions;
    std::map<std::string, std::string> m_expanded;
};

// One link without a cache: nested pdfurl, else an expanded bwjf short link, else the
// stripped link.
std::string normalize_invoice_link_candidate(std::string_view url, LinkExpander& expander);

}
