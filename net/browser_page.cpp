/*
 * Implements the page handle: each method looks its page up by target id in the browser's shared
 * state, under the browser's lock, or sends a DevTools command on the page's session. The waits
 * sleep on the browser's m_changed condition and test that state again at each wake-up. A page
 * that is missing from the map counts as closed, which is why a handle may outlive its page.
 * Commands are sent without the lock held, so other threads can update the state meanwhile.
 */
#include "net/browser_page.h"

#include "core/ascii.h"
#include "net/base64.h"
#include "net/request_encoding.h"
#include "net/url_components.h"
#include "net/url_parts.h"

#include <algorithm>
#include <thread>

namespace tallywick::net {

namespace {

using Json = core::Json;
using Clock = std::chrono::steady_clock;

// Finds the smallest visible element whose text contains the needle and answers
// the centre of its box in viewport pixels, after scrolling it into view.
constexpr char const* find_text_script = R"JS(((needle) => {
  const visible = (el) => { const r = el.getBoundingClientRect(); const s = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none'; };
  const text = (el) => (el.innerText || el.value || el.textContent || '').trim();
  let best = null;
  for (const el of document.querySelectorAll('body *')) {
    if (!text(el).includes(needle) || !visible(el)) continue;
    if (!best || best.contains(el)) best = el;
  }
  if (!best) return null;
  best.scrollIntoView({block: 'center', inline: 'center'});
  const r = best.getBoundingClientRect();
  return {x: r.left + r.width / 2, y: r.top + r.height / 2};
}))JS";

}

std::string canonical_url_for_comparison(std::string_view url)
{
    std::string text(url.substr(0, url.find('#')));
    auto split = split_url(text);
    if (!split.components)
        return text;
    auto const& parts = *split.components;
    std::string host = parts.host;
    // The brackets are put back because the colons of the address would otherwise run into the
    // port.
    if (parts.host_is_ipv6) {
        host = "[" + core::ascii_lower(host) + "]";
    } else if (auto idna = url_parts::idna_host(host)) {
        // A name that IDNA conversion rejects is only lower-cased below, so it can still be
        // compared with itself.
        host = *idna;
    } else {
        host = core::ascii_lower(host);
    }
    std::string out = parts.scheme + "://" + host;
    auto default_port = default_port_for_scheme(parts.scheme);
    // A scheme without a known default keeps whatever port was given.
    if (parts.port && (!default_port || *parts.port != *default_port))
        out += ":" + std::to_string(*parts.port);
    out += encode_request_url(parts.path.empty() ? "/" : parts.path);
    // An empty query is dropped, so an address ending in a bare "?" equals the one without it.
    if (!parts.query.empty())
        out += "?" + encode_request_url(parts.query);
    return out;
}

BrowserPage::BrowserPage(ChromiumBrowser& browser, std::string target_id, std::string session_id, std::string context_id)
    : m_browser(&browser)
    , m_target_id(std::move(target_id))
    , m_session_id(std::move(session_id))
    , m_context_id(std::move(context_id))
{
}

std::string BrowserPage::url() const
{
    std::lock_guard guard(m_browser->m_lock);
    auto page = m_browser->m_pages.find(m_target_id);
    return page == m_browser->m_pages.end() ? std::string() : page->second.url;
}

// A browser that is shutting down makes all its pages count as closed, even those whose own flag
// is not set yet.
bool BrowserPage::closed() const
{
    std::lock_guard guard(m_browser->m_lock);
    auto page = m_browser->m_pages.find(m_target_id);
    return page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping;
}

size_t BrowserPage::document_count() const
{
    std::lock_guard guard(m_browser->m_lock);
    auto page = m_browser->m_pages.find(m_target_id);
    return page == m_browser->m_pages.end() ? 0 : page->second.documents.size();
}

// Returns copies made under the lock, so the caller can read them while new documents arrive. A
// start at or past the end gives an empty list.
std::vector<BrowserResponse> BrowserPage::document_responses(size_t from) const
{
    std::lock_guard guard(m_browser->m_lock);
    auto page = m_browser->m_pages.find(m_target_id);
    if (page == m_browser->m_pages.end() || from >= page->second.documents.size())
        return {};
    return { page->second.documents.begin() + static_cast<std::ptrdiff_t>(from), page->second.documents.end() };
}

// The loader id from the answer ties the later events to this navigation, so events of the
// previous document cannot end the wait.
std::optional<BrowserResponse> BrowserPage::navigate(std::string const& url, std::chrono::milliseconds timeout)
{
    // Taken before the command, so that the command and the wait for the DOM share one timeout.
    auto deadline = Clock::now() + timeout;
    Json answer;
    try {
        answer = m_browser->m_connection->call("Page.navigate", Json { { "url", url } }, m_session_id, timeout);
    } catch (DevToolsTimeout const&) {
        throw BrowserTimeout("navigation timed out");
    }
    std::string error = core::json_string(answer, "errorText");
    if (!error.empty())
        throw BrowserNavigationError(error);
    std::string loader = core::json_string(answer, "loaderId");
    if (loader.empty())
        return std::nullopt; // same-document navigation: no new response
    std::unique_lock guard(m_browser->m_lock);
    bool loaded = m_browser->m_changed.wait_until(guard, deadline, [&] {
        auto page = m_browser->m_pages.find(m_target_id);
        // A page that goes away ends the wait at once; the check after the wait then turns a
        // closed page into an error.
        if (page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping)
            return true;
        auto events = page->second.lifecycle.find(loader);
        if (events != page->second.lifecycle.end() && events->second.contains("DOMContentLoaded"))
            return true;
        // A document that sent the frame on (a script redirect) before its DOM content
        // loaded counts as arrived: it asked for a navigation, or a later document
        // has committed.
        if (page->second.sent_away.contains(loader))
            return true;
        // With committed loaders A, B, waiting for A succeeds because B follows it, while waiting
        // for B does not, since it is the last one and must report its own DOM content.
        auto const& committed = page->second.committed_loaders;
        auto at = std::find(committed.begin(), committed.end(), loader);
        return at != committed.end() && at + 1 != committed.end();
    });
    // Looked up again because the wait releases the lock, and the page's entry may have changed or
    // gone by now.
    auto page = m_browser->m_pages.find(m_target_id);
    if (page == m_browser->m_pages.end() || page->second.closed)
        throw BrowserNavigationError("page closed during navigation");
    if (!loaded)
        throw BrowserTimeout("navigation timed out");
    std::optional<BrowserResponse> response;
    // The last match wins when one loader has reported several documents. None is returned when
    // the navigation brought no response.
    for (auto const& document : page->second.documents) {
        if (document.loader_id == loader)
            response = document;
    }
    return response;
}

// Needs no new navigation: if the page already shows the URL and its DOM content has loaded, the
// call returns at once.
void BrowserPage::wait_for_url(std::string const& url, std::chrono::milliseconds timeout)
{
    std::string wanted = canonical_url_for_comparison(url);
    std::unique_lock guard(m_browser->m_lock);
    bool reached = m_browser->m_changed.wait_for(guard, timeout, [&] {
        auto page = m_browser->m_pages.find(m_target_id);
        if (page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping)
            return true;
        auto const& state = page->second;
        if (canonical_url_for_comparison(state.url) != wanted)
            return false;
        // Keyed by the current loader, so the DOMContentLoaded of the document that was just left
        // does not count for the new one.
        auto events = state.lifecycle.find(state.loader_id);
        return events != state.lifecycle.end() && events->second.contains("DOMContentLoaded");
    });
    auto page = m_browser->m_pages.find(m_target_id);
    if (page == m_browser->m_pages.end() || page->second.closed)
        throw BrowserNavigationError("page closed while waiting for a URL");
    if (!reached)
        throw BrowserTimeout("waiting for URL timed out");
}

// Quiet means that no request is open and that the last activity is at least idle ago. A closed
// page or a stopping browser gives false, just like a timeout.
bool BrowserPage::wait_for_network_idle(std::chrono::milliseconds idle, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    std::unique_lock guard(m_browser->m_lock);
    for (;;) {
        auto page = m_browser->m_pages.find(m_target_id);
        if (page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping)
            return false;
        auto now = Clock::now();
        auto quiet_since = page->second.last_activity;
        // Tested before the deadline, so a page that has become quiet exactly when the time runs
        // out still succeeds.
        if (page->second.in_flight.empty() && now - quiet_since >= idle)
            return true;
        if (now >= deadline)
            return false;
        // With idle at 500 ms and the last activity 200 ms ago, it sleeps for at most 300 ms more.
        // While requests are open there is no such moment, so it sleeps until a change is notified
        // or the deadline comes.
        auto wake = page->second.in_flight.empty() ? std::min(deadline, quiet_since + idle) : deadline;
        m_browser->m_changed.wait_until(guard, wake);
    }
}

bool BrowserPage::wait_for_load(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(m_browser->m_lock);
    bool gone = false;
    bool loaded = m_browser->m_changed.wait_for(guard, timeout, [&] {
        auto page = m_browser->m_pages.find(m_target_id);
        // Recorded apart from the result, because a vanished page must end the wait and yet must
        // not be reported as loaded.
        gone = page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping;
        if (gone)
            return true;
        auto events = page->second.lifecycle.find(page->second.loader_id);
        return events != page->second.lifecycle.end() && events->second.contains("load");
    });
    return loaded && !gone;
}

// Chooses a script world first, then evaluates in exactly that one. If the world is gone by the
// time the command arrives, another is chosen and the command is repeated until the deadline.
core::Json BrowserPage::evaluate(std::string const& expression, std::chrono::milliseconds timeout)
{
    // The newest world of the committed document's origin; the newest of any origin
    // when none turns up soon (an origin the two sides spell differently).
    auto pick = [&](bool any) {
        auto page = m_browser->m_pages.find(m_target_id);
        if (page == m_browser->m_pages.end())
            return std::string();
        auto const& contexts = page->second.main_contexts;
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
            if (any || it->second == page->second.security_origin)
                return it->first;
        }
        return std::string();
    };
    std::string context;
    {
        std::unique_lock guard(m_browser->m_lock);
        // Waits at most 2 s for a world of the right origin, or less when the caller's timeout is
        // shorter, before settling for any origin.
        m_browser->m_changed.wait_for(guard, std::min(timeout, std::chrono::milliseconds(2000)), [&] {
            auto page = m_browser->m_pages.find(m_target_id);
            if (page == m_browser->m_pages.end() || page->second.closed || m_browser->m_stopping)
                return true;
            context = pick(false);
            return !context.empty();
        });
        if (context.empty())
            context = pick(true);
    }
    auto deadline = Clock::now() + timeout;
    Json answer;
    for (;;) {
        Json params { { "expression", expression }, { "returnByValue", true }, { "awaitPromise", true } };
        // Without the id, the browser evaluates in the page's default world. With it, a navigation
        // in between produces an error instead of running the script in a different document.
        if (!context.empty())
            params["uniqueContextId"] = context;
        try {
            answer = m_browser->m_connection->call("Runtime.evaluate", std::move(params), m_session_id, timeout);
            break;
        } catch (DevToolsTimeout const&) {
            throw BrowserTimeout("script evaluation timed out");
        } catch (DevToolsError const& error) {
            // The newest document's world may not yet be reachable while the old
            // renderer hands over: try again shortly.
            if (std::string_view(error.what()).find("uniqueContextId not found") == std::string_view::npos || Clock::now() >= deadline)
                throw BrowserScriptError(error.what());
        }
        // Sleeps before taking the lock, so that the state can be updated with the new world in
        // the meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard guard(m_browser->m_lock);
        context = pick(false);
        if (context.empty())
            context = pick(true);
    }
    if (auto const* details = core::json_member(answer, "exceptionDetails")) {
        // The description of a thrown Error object usually includes its message and stack. Other
        // thrown values may lack one, and then the general text is used.
        std::string text = core::json_string(core::json_value(*details, "exception"), "description");
        throw BrowserScriptError(text.empty() ? core::json_string(*details, "text", "script failed") : text);
    }
    return core::json_value(core::json_value(answer, "result"), "value");
}

bool BrowserPage::click_text(std::string const& text, std::chrono::milliseconds timeout)
{
    // Passing the text as a JSON literal keeps quotes and backslashes in it from ending the
    // script's string. The script answers null when nothing matches, which is not an object and so
    // gives false.
    auto point = evaluate(std::string(find_text_script) + "(" + core::dump_json(Json(text), -1) + ")", timeout);
    if (!point.is_object())
        return false;
    double x = core::json_value(point, "x").is_number() ? point["x"].get<double>() : 0;
    double y = core::json_value(point, "y").is_number() ? point["y"].get<double>() : 0;
    // Sent as real input at one point, in the order a mouse would produce them: the move lets the
    // page see the hover first, and a press and release with a click count of 1 form a single
    // click.
    for (char const* type : { "mouseMoved", "mousePressed", "mouseReleased" }) {
        Json event { { "type", type }, { "x", x }, { "y", y }, { "button", "left" }, { "clickCount", 1 } };
        m_browser->m_connection->call("Input.dispatchMouseEvent", std::move(event), m_session_id, timeout);
    }
    return true;
}

// The paper size is given in inches: 8.27 by 11.69 is 210 by 297 mm. The bytes travel as base64
// inside the JSON answer and are decoded here.
std::string BrowserPage::print_pdf(std::chrono::milliseconds timeout)
{
    Json answer;
    try {
        answer = m_browser->m_connection->call("Page.printToPDF",
            Json { { "printBackground", true }, { "paperWidth", 8.27 }, { "paperHeight", 11.69 }, { "transferMode", "ReturnAsBase64" } },
            m_session_id, timeout);
    } catch (DevToolsTimeout const&) {
        throw BrowserTimeout("printing timed out");
    }
    auto bytes = base64_decode(core::json_string(answer, "data"));
    if (!bytes)
        throw DevToolsError("Page.printToPDF answered without a PDF");
    return std::move(*bytes);
}

// May be called repeatedly. The command goes to the browser itself, with an empty session, because
// it names the target by id.
void BrowserPage::close()
{
    if (closed())
        return;
    try {
        m_browser->m_connection->call("Target.closeTarget", Json { { "targetId", m_target_id } }, {},
            m_browser->command_timeout());
    } catch (DevToolsError const&) {
        // Already gone with its context or the browser.
    }
}

}
