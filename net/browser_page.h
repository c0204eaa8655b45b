#pragma once

#include "core/failure.h"
#include "core/json.h"
#include "net/chromium_browser.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tallywick::net {

// A navigation the browser refused or could not complete ("net::ERR_...").
class BrowserNavigationError : public core::Failure {
public:
    explicit BrowserNavigationError(std::string text)
        : core::Failure("BrowserNavigationError", "", "", std::move(text))
    {
    }
};

// A browser wait ran past its deadline; callers treat it like a navigation timeout.
class BrowserTimeout : public core::Failure {
public:
    explicit BrowserTimeout(std::string text)
        : core::Failure("BrowserTimeout", "", "", std::move(text))
    {
    }
};

// A script on the page threw, or its value could not be read.
class BrowserScriptError : public core::Failure {
public:
    explicit BrowserScriptError(std::string text)
        : core::Failure("BrowserScriptError", "", "", std::move(text))
    {
    }
};

// One page (tab or popup) of a guarded browser. A handle: the browser keeps the
// page's state and the handle stays valid (reporting it closed) after the page went.
class BrowserPage {
public:
    BrowserPage(ChromiumBrowser& browser, std::string target_id, std::string session_id, std::string context_id);

    std::string const& id() const { return m_target_id; }
    std::string const& context_id() const { return m_context_id; }
    std::string const& session_id() const { return m_session_id; }
    // The main frame's current URL.
    std::string url() const;
    bool closed() const;

    // Navigates the main frame and waits until its DOM content has loaded; the main
    // document's response (none for a navigation without one). Throws
    // BrowserNavigationError and BrowserTimeout.
    std::optional<BrowserResponse> navigate(std::string const& url, std::chrono::milliseconds timeout);
    // Main-frame document responses seen so far; document_responses(n) from the n-th on.
    size_t document_count() const;
    std::vector<BrowserResponse> document_responses(size_t from) const;

    // Waits until the main frame shows the URL (compared in canonical form) and its
    // DOM content has loaded. Throws BrowserTimeout.
    void wait_for_url(std::string const& url, std::chrono::milliseconds timeout);
    // Waits until no request of the page has been open for `idle`; false when the
    // timeout came first.
    bool wait_for_network_idle(std::chrono::milliseconds idle, std::chrono::milliseconds timeout);
    // Waits for the load event of the current document; false on timeout.
    bool wait_for_load(std::chrono::milliseconds timeout);

    // Evaluates a script expression (promises awaited) and returns its value.
    core::Json evaluate(std::string const& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Clicks the centre of the smallest visible element whose text contains the text;
    // false when there is none.
    bool click_text(std::string const& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The page printed as PDF bytes (A4, backgrounds).
    std::string print_pdf(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    void close();

private:
    ChromiumBrowser* m_browser;
    std::string m_target_id;
    std::string m_session_id;
    std::string m_context_id;
};

// One text form for comparing URLs: lower-case scheme and host (IDNA), no default
// port, path and query percent-encoded as a browser writes them, no fragment. The
// text itself (without fragment) when it does not parse.
std::string canonical_url_for_comparison(std::string_view url);

}
