/*
 * Answers the requests of one browser context itself: each paused request is checked against the
 * URL policy, fetched through the pinned transport and handed back to the browser as a fulfilment.
 * A request is tracked under its interception id, and a second map leads there from the network id
 * that later response events carry. Those events are then checked against what was fulfilled, and
 * a mismatch marks the page or the whole context as compromised. Browser callbacks and callers
 * share this state under m_lock, which is released around calls to the browser and the transport.
 */
#include "net/browser_guard.h"

#include "core/ascii.h"
#include "core/logging.h"
#include "net/redirect_rules.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tallywick::net {

namespace {

// 8 MiB (8 * 1024 * 1024) for the types listed below; other types get 64 MiB.
constexpr std::int64_t small_resource_limit = 8388608;
constexpr std::int64_t large_resource_limit = 67108864;
constexpr std::array<std::string_view, 5> small_resource_types { "font", "image", "media", "script", "stylesheet" };
constexpr std::array<std::string_view, 4> dropped_request_headers { "Host", "Connection", "Content-Length", "Proxy-Connection" };
// The body handed over is already decoded and complete, so the server's length and transfer
// framing no longer describe it. Set-Cookie is left out here because add_cookies supplies it, and
// would otherwise appear twice.
constexpr std::array<std::string_view, 5> dropped_response_headers { "Connection", "Content-Length", "Proxy-Connection",
    "Transfer-Encoding", "Set-Cookie" };
// Ten redirects are followed within one fetch; an eleventh throws.
constexpr int max_browser_redirects = 10;

bool breaks_header(std::string_view text)
{
    // The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the
    // view would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// DevTools refuses a fulfilment whose header carries a line break; a value from a
// stranger's server that has one is dropped rather than failing the whole answer.
void add_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name, std::string_view value)
{
    if (name.empty() || breaks_header(name) || breaks_header(value))
        return;
    headers.emplace_back(std::string(name), std::string(value));
}

void add_cookies(std::vector<std::pair<std::string, std::string>>& headers, PinnedHttpResponse const& response)
{
    // Each cookie stays a header of its own, because Set-Cookie values cannot be joined with
    // commas.
    for (auto const& cookie : response.set_cookie_headers)
        add_header(headers, "Set-Cookie", cookie);
}

}

std::int64_t browser_response_limit(std::string_view resource_type)
{
    // The table is lower case, so "Image" must be folded to match. An unknown or empty type gets
    // the larger limit.
    auto lower = core::ascii_lower(resource_type);
    bool small = std::find(small_resource_types.begin(), small_resource_types.end(), lower) != small_resource_types.end();
    return small ? small_resource_limit : large_resource_limit;
}

BrowserGuard::BrowserGuard(ChromiumBrowser& browser, PublicUrlPolicy const& policy, PinnedHttpTransport& transport,
    BrowserGuardOptions options)
    : m_browser(browser)
    , m_policy(policy)
    , m_transport(transport)
    , m_options(options)
{
    m_browser.set_observer(this);
}

BrowserGuard::~BrowserGuard()
{
    // Detach before disposing, so that events caused by the disposal are not sent to an object
    // being destroyed.
    m_browser.set_observer(nullptr);
    auto context = context_id();
    if (!context.empty() && !m_browser.closed())
        m_browser.dispose_context(context);
}

std::string BrowserGuard::context_id() const
{
    std::lock_guard guard(m_lock);
    return m_context_id;
}

bool BrowserGuard::is_current_context(std::string const& context_id, bool unknown_counts) const
{
    // An event without a context id is decided by the caller: requests and responses pass false
    // and are not taken as ours, while sockets and unguarded targets pass true, so an unattributed
    // one still counts against this context.
    std::lock_guard guard(m_lock);
    if (context_id.empty())
        return unknown_counts;
    return !m_context_id.empty() && context_id == m_context_id;
}

std::string BrowserGuard::open_context(std::filesystem::path const& download_dir)
{
    if (!context_id().empty())
        close_context();
    {
        // Records of an earlier context must not vouch for responses in the new one, and a fresh
        // session keeps its cookies out. m_in_flight_bytes is left alone, because answers still
        // under way will subtract their own share.
        std::lock_guard guard(m_lock);
        m_request_targets.clear();
        m_effective_targets.clear();
        m_request_keys.clear();
        m_fulfilled.clear();
        m_page_compromises.clear();
        m_pages.clear();
        m_page_redirect_targets.clear();
        m_page_effective_urls.clear();
        m_context_compromise.reset();
        m_session = std::make_unique<HttpSession>();
    }
    // Runs without the lock, since the browser's callbacks take it too. Until the id is stored
    // below, requests do not match the context and are failed.
    auto created = m_browser.create_context(download_dir);
    std::lock_guard guard(m_lock);
    m_context_id = created;
    return created;
}

void BrowserGuard::close_context()
{
    std::string context;
    {
        std::lock_guard guard(m_lock);
        // The id is cleared before disposal, so requests that arrive meanwhile are already treated
        // as foreign. An answer that finds the session gone throws instead of fetching.
        context = std::exchange(m_context_id, std::string());
        m_session.reset();
    }
    if (!context.empty())
        m_browser.dispose_context(context);
}

std::shared_ptr<BrowserPage> BrowserGuard::new_page()
{
    auto context = context_id();
    if (context.empty())
        throw core::InvalidArgument("no guarded browser context is open");
    return m_browser.new_page(context);
}

void BrowserGuard::compromise(std::string const& page_id, PublicUrlPolicyError const& failure)
{
    // The first failure is kept, as later ones are often its consequences. An empty page id puts
    // the failure on the whole context.
    std::lock_guard guard(m_lock);
    if (page_id.empty()) {
        if (!m_context_compromise)
            m_context_compromise = failure;
    } else if (!m_page_compromises.contains(page_id)) {
        m_page_compromises.insert_or_assign(page_id, failure);
    }
}

void BrowserGuard::on_request(PausedRequest const& request)
{
    if (!is_current_context(request.context_id, false)) {
        // A request from outside the guarded context: nothing answers it.
        m_browser.fail(request);
        return;
    }
    std::string key = request.interception_id;
    try {
        {
            std::lock_guard guard(m_lock);
            // Response events know only the network id. If it comes back with a new interception,
            // the newest one replaces the older.
            if (!request.network_id.empty())
                m_request_keys[request.network_id] = key;
        }
        auto target = m_policy.validate(request.url);
        {
            std::lock_guard guard(m_lock);
            // Stored before answering, because check_response needs it as soon as the browser
            // reports the response.
            m_request_targets.insert_or_assign(key, target);
        }
        answer(request, target);
        return;
    } catch (PublicUrlPolicyError const& failure) {
        compromise(request.page_id, failure);
        core::log_warning(failure.text());
    } catch (std::exception const& error) {
        // Any other failure of fetching or answering is the transport's failure.
        PublicUrlPolicyError failure("pinned browser transport failed", request.url);
        compromise(request.page_id, failure);
        core::log_warning(failure.text() + " (" + core::describe_exception(std::current_exception()).type_name + ")");
    }
    // A paused request waits until it is answered, so a refused one must be failed explicitly.
    try {
        m_browser.fail(request);
    } catch (DevToolsError const&) {
        // The page went away; its request with it.
    }
}

void BrowserGuard::answer(PausedRequest const& request, ValidatedPublicUrl const& target)
{
    {
        std::lock_guard guard(m_lock);
        if (!m_session)
            throw PublicUrlPolicyError("browser pinned transport session is unavailable", request.url);
    }
    auto pinned = fetch_pinned(request, target);
    std::string key = request.interception_id;
    FulfilAnswer fulfilment;
    {
        std::lock_guard guard(m_lock);
        // The target of the last hop, which differs from request.url when redirects were followed
        // inside fetch_pinned.
        m_effective_targets.insert_or_assign(key, pinned.effective_target);
        if (pinned.browser_redirect) {
            if (request.is_main_frame_navigation && !request.page_id.empty()) {
                m_page_redirect_targets[request.page_id] = pinned.browser_redirect->url;
                m_page_effective_urls[request.page_id] = pinned.effective_target.url;
            }
        } else if (request.is_main_frame_navigation && !request.page_id.empty()) {
            m_page_redirect_targets.erase(request.page_id);
            m_page_effective_urls[request.page_id] = pinned.effective_target.url;
        }
        // Marked before fulfil is called, since the response event may arrive before that call
        // returns. Both failure paths below take the mark back.
        m_fulfilled.insert(key);
    }
    if (pinned.browser_redirect) {
        fulfilment.status = 200;
        fulfilment.headers = { { "Content-Type", "text/html; charset=utf-8" }, { "Cache-Control", "no-store" } };
        add_cookies(fulfilment.headers, pinned.response);
        fulfilment.body = redirect_page(pinned.browser_redirect->url);
    } else {
        fulfilment.status = pinned.response.status_code;
        for (auto const& [name, value] : pinned.response.headers.fields()) {
            bool dropped = std::any_of(dropped_response_headers.begin(), dropped_response_headers.end(),
                [&header = name](std::string_view drop) { return HttpHeaders::names_equal(header, drop); });
            if (!dropped)
                add_header(fulfilment.headers, name, value);
        }
        add_cookies(fulfilment.headers, pinned.response);
        fulfilment.body = std::move(pinned.response.content);
    }
    // The body is held (and copied into the DevTools message) until the browser has
    // it; what all workers hold at once is bounded.
    std::int64_t held = static_cast<std::int64_t>(fulfilment.body.size());
    {
        std::lock_guard guard(m_lock);
        // A body that does not fit is refused at once, not queued: with a budget of 100 and 70 in
        // flight, one of 40 fails while one of 30 still passes.
        if (m_in_flight_bytes + held > m_options.max_in_flight_bytes) {
            m_fulfilled.erase(key);
            throw core::Failure("BrowserBudgetExceeded", "", "", "browser responses in flight exceed their budget");
        }
        m_in_flight_bytes += held;
    }
    // Gives the bytes back on return and on throw alike. It is created only after they were added,
    // so a refused body is never subtracted.
    struct Release {
        BrowserGuard& guard;
        std::int64_t bytes;
        ~Release()
        {
            std::lock_guard lock(guard.m_lock);
            guard.m_in_flight_bytes -= bytes;
        }
    } release { *this, held };
    try {
        m_browser.fulfil(request, fulfilment);
    } catch (...) {
        // Without this, a later response for the same request would pass as fulfilled.
        std::lock_guard guard(m_lock);
        m_fulfilled.erase(key);
        throw;
    }
}

BrowserGuard::PinnedBrowserResponse BrowserGuard::fetch_pinned(PausedRequest const& request, ValidatedPublicUrl const& target)
{
    // Upper case, because the redirect rules below compare the method with "GET" exactly.
    std::string method = request.method.empty() ? "GET" : core::ascii_upper(request.method);
    HttpHeaders headers = request.headers;
    for (auto name : dropped_request_headers)
        headers.remove(name);
    if (!headers.contains("Cookie")) {
        // Interception sees the request before the browser adds its cookies, so the
        // ones the page holds (set by script too) are asked for here.
        auto cookies = m_browser.cookie_header(request);
        if (!cookies.empty())
            headers.set("Cookie", cookies);
    }
    std::optional<std::string> body = request.body;
    std::int64_t limit = browser_response_limit(request.resource_type);
    bool suppress = false;

    // Each exchange works on a copy of the session, so guard workers never share one;
    // the cookies each hop set go back into the context's session.
    HttpSession session;
    {
        std::lock_guard guard(m_lock);
        if (!m_session)
            throw PublicUrlPolicyError("browser pinned transport session is unavailable", request.url);
        // Copied under the lock, so the slow exchanges that follow can run without holding it.
        session = *m_session;
    }
    ValidatedPublicUrl current = target;
    for (int redirects = 0;; ++redirects) {
        PinnedRequestOptions options;
        options.method = method;
        options.headers = headers;
        options.body = body;
        // Milliseconds to seconds with a floor of one: 2500 becomes 2.5, 250 becomes 1.0. It is
        // set for each hop, so a chain of redirects can take longer in total.
        options.timeout_seconds = std::max(1.0, m_options.timeout_ms / 1000.0);
        options.decode_content = true;
        options.max_response_bytes = limit;
        options.suppress_auth = suppress;
        auto response = m_transport.request(session, current, options);
        {
            // The context may have been closed during the exchange; its cookies are then dropped.
            std::lock_guard guard(m_lock);
            if (m_session)
                m_session->cookies().store_from_response(response.request.url, response.set_cookie_headers);
        }
        auto location = redirect_location(response.status_code, response.headers);
        if (!location)
            return { std::move(response), current, std::nullopt };
        if (redirects == max_browser_redirects)
            throw PublicUrlPolicyError("too many redirects", current.url);
        // The next address goes through the policy before anything is sent to it.
        auto next = m_policy.resolve_redirect(current, *location);
        std::string next_method = redirect_method(method, response.status_code);
        // A GET navigation returns its redirect to the browser, so the page really moves to the
        // new address. Subresources and other methods are followed here, out of the browser's
        // sight. A POST navigation that turns into a GET is followed for that hop, and a further
        // redirect is then handed back.
        if (request.is_navigation && method == "GET" && next_method == "GET")
            return { std::move(response), current, std::move(next) };
        bool changed_to_get = next_method != method && next_method == "GET";
        bool crosses = origin_of(current) != origin_of(next);
        headers = redirect_headers(headers, crosses, changed_to_get);
        // Stays set for the rest of the chain: going from one origin to another and back does not
        // restore authentication.
        if (crosses)
            suppress = true;
        // A request turned into a GET must not carry the old body along.
        if (changed_to_get)
            body.reset();
        method = next_method;
        current = std::move(next);
    }
}

std::optional<PublicUrlPolicyError> BrowserGuard::check_response(BrowserResponse const& response)
{
    std::lock_guard guard(m_lock);
    auto key = m_request_keys.find(response.network_id);
    // An unknown network id becomes the end iterator of the targets, so the test below stops
    // before it reads key->second.
    auto target = key == m_request_keys.end() ? m_request_targets.end() : m_request_targets.find(key->second);
    if (target == m_request_targets.end() || !m_fulfilled.contains(key->second))
        return PublicUrlPolicyError("browser response was not produced by pinned fulfillment", response.url);
    // Compared with the target first requested, not the last hop, because the browser does not see
    // redirects followed in fetch_pinned. Only the origin must match, and a URL without one fails.
    auto origin = origin_of(response.url);
    if (!origin || *origin != origin_of(target->second))
        return PublicUrlPolicyError("browser response target changed unexpectedly", response.url);
    return std::nullopt;
}

void BrowserGuard::validate_browser_response(BrowserResponse const& response)
{
    // The same check as in on_response, but for a caller that needs the failure thrown. The
    // compromise is recorded first, so it remains even if the exception is swallowed.
    if (auto failure = check_response(response)) {
        compromise(response.page_id, *failure);
        throw *failure;
    }
}

void BrowserGuard::on_response(BrowserResponse const& response)
{
    if (!is_current_context(response.context_id, false))
        return;
    // Only logged and recorded: this is an event callback, with no caller waiting for the result.
    if (auto failure = check_response(response)) {
        core::log_warning(failure->text());
        compromise(response.page_id, *failure);
    }
}

void BrowserGuard::on_socket(std::string const& context_id, std::string const&, std::string const& url)
{
    if (!is_current_context(context_id, true))
        return;
    PublicUrlPolicyError failure("browser WebSockets are blocked", url);
    core::log_warning(failure.text());
    // The empty page id makes this a compromise of the whole context, not of one page.
    compromise({}, failure);
}

void BrowserGuard::on_unguarded_target(std::string const& context_id, std::string const& type, std::string const& url)
{
    // As with sockets, a target whose context is unknown is counted as ours.
    if (!is_current_context(context_id, true))
        return;
    PublicUrlPolicyError failure(type == "service_worker" ? "browser service workers are blocked" : "browser target could not be guarded",
        url);
    core::log_warning(failure.text());
    compromise({}, failure);
}

bool BrowserGuard::was_fulfilled(std::string const& network_id)
{
    std::lock_guard guard(m_lock);
    auto key = m_request_keys.find(network_id);
    // Already true while the fulfilment is still being delivered, and false again if delivery
    // fails.
    return key != m_request_keys.end() && m_fulfilled.contains(key->second);
}

std::string BrowserGuard::effective_response_url(BrowserResponse const& response)
{
    std::lock_guard guard(m_lock);
    // A script requested at /a and redirected to /b reports /b here, while response.url still says
    // /a. Requests with no recorded target fall back to the browser's own URL.
    if (auto key = m_request_keys.find(response.network_id); key != m_request_keys.end()) {
        if (auto target = m_effective_targets.find(key->second); target != m_effective_targets.end())
            return target->second.url;
    }
    return response.url;
}

std::string BrowserGuard::effective_page_url(BrowserPage const& page)
{
    {
        // Holds the URL that last answered the page's main frame. The lock ends with this block,
        // before the page itself is asked.
        std::lock_guard guard(m_lock);
        if (auto found = m_page_effective_urls.find(page.id()); found != m_page_effective_urls.end())
            return found->second;
    }
    return page.url();
}

}
