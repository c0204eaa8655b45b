#pragma once

#include "core/failure.h"
#include "net/browser_page.h"
#include "net/chromium_browser.h"
#include "net/http_session.h"
#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallywick::net {

// No browser could be started at all; the last launch failure is kept as the cause.
class BrowserUnavailableError : public core::Failure {
public:
    BrowserUnavailableError(std::string text, std::string cause)
        : core::Failure("RuntimeError", "", "", std::move(text))
        , m_cause(std::move(cause))
    {
    }
    std::string const& cause() const { return m_cause; }

private:
    std::string m_cause;
};

// Starts the first browser that starts: the program's own, the configured one, then
// those on PATH. Throws BrowserUnavailableError naming the context label ("web
// invoice conversion", "baiwang recovery", "direct invoice recovery").
std::unique_ptr<ChromiumBrowser> launch_chromium(ChromiumLocations const& locations, ChromiumBrowserOptions options,
    std::string const& context_label);

// Response size limit of a browser request by its resource type: 8 MiB for fonts,
// images, media, scripts and style sheets, 64 MiB otherwise (names without case).
std::int64_t browser_response_limit(std::string_view resource_type);

// The page that sends a browser on to target: a script replacing the location, the
// target written as a JSON string with every non-ASCII character escaped and "</"
// written "<\/".
std::string redirect_page(std::string_view target);

// Removes the artifacts from start on from the list, deleting each file that exists
// and, links resolved, lies inside the staging folder. Failures are ignored.
void discard_browser_artifacts(std::vector<std::filesystem::path>& artifacts, size_t start,
    std::filesystem::path const& staging_dir);

struct BrowserGuardOptions {
    int timeout_ms { 20000 };                    // pinned browser exchanges (at least 1 s)
    std::chrono::milliseconds network_idle { 500 };
    std::chrono::milliseconds provider_settle_timeout { 5000 };
};

// Keeps a guarded browser off the network: every request any page makes is checked by
// the URL policy and answered with a response fetched over the pinned transport;
// redirects are followed here (each hop checked) or handed back as a tiny redirect
// page; WebSockets and service workers compromise the context; every response the
// pages report is checked to be one this guard produced. One guard serves one
// browser and one context at a time.
class BrowserGuard final : public BrowserObserver {
public:
    BrowserGuard(ChromiumBrowser& browser, PublicUrlPolicy const& policy, PinnedHttpTransport& transport,
        BrowserGuardOptions options = {});
    ~BrowserGuard() override;
    BrowserGuard(BrowserGuard const&) = delete;
    BrowserGuard& operator=(BrowserGuard const&) = delete;

    // Clears all bookkeeping (the context compromise too), makes the browser HTTP
    // session and a fresh context whose downloads go to download_dir.
    std::string open_context(std::filesystem::path const& download_dir);
    // Disposes the context and drops the browser HTTP session.
    void close_context();
    std::string context_id() const;
    std::shared_ptr<BrowserPage> new_page();

    std::optional<BrowserResponse> public_page_navigation(BrowserPage& page, std::string const& url,
        std::chrono::milliseconds timeout);
    std::optional<BrowserResponse> provider_page_navigation(BrowserPage& page, std::string const& url);

    // Raises the context's compromise, else the page's, once every event the browser
    // sent before has been handled.
    void ensure_page_secure(BrowserPage const& page);
    std::string effective_page_url(BrowserPage const& page);
    std::string effective_response_url(BrowserResponse const& response);
    // Raises (and compromises the page) when the response is not one this guard
    // produced for the same origin.
    void validate_browser_response(BrowserResponse const& response);

    // Only for tests: what the guard remembers of a request.
    bool was_fulfilled(std::string const& network_id);

    void on_request(PausedRequest const& request) override;
    void on_response(BrowserResponse const& response) override;
    void on_socket(std::string const& context_id, std::string const& page_id, std::string const& url) override;
    void on_unguarded_target(std::string const& context_id, std::string const& type, std::string const& url) override;

private:
    struct PinnedBrowserResponse {
        PinnedHttpResponse response;
        ValidatedPublicUrl effective_target;
        std::optional<ValidatedPublicUrl> browser_redirect;
    };

    PinnedBrowserResponse fetch_pinned(PausedRequest const& request, ValidatedPublicUrl const& target);
    void answer(PausedRequest const& request, ValidatedPublicUrl const& target);
    void compromise(std::string const& page_id, PublicUrlPolicyError const& failure);
    std::optional<PublicUrlPolicyError> check_response(BrowserResponse const& response);
    void prepare_page(BrowserPage const& page);
    void wait_for_browser_redirects(BrowserPage& page, std::chrono::milliseconds timeout);

    ChromiumBrowser& m_browser;
    PublicUrlPolicy const& m_policy;
    PinnedHttpTransport& m_transport;
    BrowserGuardOptions m_options;

    bool is_current_context(std::string const& context_id, bool unknown_counts) const;

    mutable std::mutex m_lock; // all bookkeeping below
    std::unique_ptr<HttpSession> m_session;
    std::map<std::string, ValidatedPublicUrl> m_request_targets;           // request key -> own target
    std::map<std::string, ValidatedPublicUrl> m_effective_targets;         // request key -> delivered target
    std::map<std::string, std::string> m_request_keys;                     // network id -> request key
    std::set<std::string> m_fulfilled;
    std::map<std::string, PublicUrlPolicyError> m_page_compromises;        // page id -> failure
    std::set<std::string> m_pages;
    std::map<std::string, std::string> m_page_redirect_targets;
    std::map<std::string, std::string> m_page_effective_urls;
    std::optional<PublicUrlPolicyError> m_context_compromise;
    std::string m_context_id;
};

}
