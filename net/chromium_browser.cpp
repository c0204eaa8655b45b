/*
 * Runs one browser process over a DevTools connection and passes each paused request to an
 * observer that decides its answer. Worker threads take the requests from a queue, so an observer
 * may spend time on one without holding up the others. m_lock protects the queue, the observer,
 * the pages and the contexts, and m_changed wakes whoever waits for them to change. Contexts,
 * pages and answers are DevTools commands, which are sent without holding the lock. A request that
 * no observer hears, or whose observer throws, is refused.
 */
#include "net/chromium_browser.h"

#include "core/logging.h"
#include "core/named_thread.h"
#include "net/base64.h"
#include "net/browser_page.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace tallywick::net {

namespace {

using Json = core::Json;

}

ChromiumBrowser::ChromiumBrowser(ChromiumBrowserOptions options)
    : m_options(std::move(options))
{
    // Built in order of need: the process takes the sink's port, the connection takes the pipes of
    // the process, and the workers start before auto-attach is switched on, since that can bring
    // in requests.
    m_sink = std::make_unique<ProxySink>();
    ChromiumLaunchOptions launch;
    launch.executable = m_options.executable;
    launch.profile_parent = m_options.work_dir;
    launch.proxy_sink_port = m_sink->port();
    m_process = std::make_unique<ChromiumProcess>(launch);
    m_connection = std::make_unique<DevToolsConnection>(m_process->command_fd(), m_process->message_fd(),
        [this](DevToolsEvent const& event) { handle_event(event); });
    // At least one worker starts even when the option is 0; with none, queued requests would stay
    // paused forever.
    for (size_t i = 0; i < std::max<size_t>(1, m_options.guard_workers); ++i)
        m_workers.push_back(core::start_named_thread("browser-guard-" + std::to_string(i),
            [this](std::stop_token stop) { guard_loop(stop); }));
    try {
        m_connection->call("Browser.getVersion", Json::object(), {}, m_options.start_timeout);
        // New targets are attached automatically and held before they run, which gives time to set
        // up interception before a page can send anything. Flattened sessions let all targets
        // share this one connection.
        m_connection->call("Target.setAutoAttach",
            Json { { "autoAttach", true }, { "waitForDebuggerOnStart", true }, { "flatten", true } }, {},
            m_options.command_timeout);
    } catch (DevToolsError const& error) {
        // A constructor that throws runs no destructor: the workers and the process
        // are stopped here.
        shutdown();
        throw BrowserLaunchError(std::string("browser did not answer over DevTools: ") + error.what());
    }
}

ChromiumBrowser::~ChromiumBrowser()
{
    shutdown();
}

// Can run on a partly built object and more than once, hence the tests for null and joinable. The
// flag is set and announced first, so that the waits can end.
void ChromiumBrowser::shutdown()
{
    {
        std::lock_guard guard(m_lock);
        m_stopping = true;
        m_observer = nullptr;
    }
    m_changed.notify_all();
    if (m_process)
        m_process->terminate();
    // Joined before the connection is destroyed, because a worker may still be inside a call on
    // it. The process goes last, since the connection uses its descriptors.
    for (auto& worker : m_workers) {
        worker.request_stop();
        if (worker.joinable())
            worker.join();
    }
    m_connection.reset();
    m_process.reset();
}

void ChromiumBrowser::set_observer(BrowserObserver* observer)
{
    std::unique_lock guard(m_lock);
    m_observer = observer;
    // An observer that goes away must not be called any more once this returns.
    if (!m_connection || !m_connection->on_dispatcher_thread())
        m_changed.wait(guard, [&] { return m_observer_calls == 0; });
}

// Returns false when no observer is set. The call runs without the lock, so the observer can use
// the browser's methods from inside it.
bool ChromiumBrowser::notify(std::function<void(BrowserObserver&)> const& call)
{
    BrowserObserver* observer = nullptr;
    {
        std::lock_guard guard(m_lock);
        observer = m_observer;
        if (!observer)
            return false;
        // Raised under the same lock that reads the pointer; otherwise set_observer could see 0
        // and return just before this call begins.
        ++m_observer_calls;
    }
    // Lowers the count in a destructor, so that an observer that throws does not leave
    // set_observer waiting.
    struct Done {
        ChromiumBrowser& browser;
        ~Done()
        {
            {
                std::lock_guard guard(browser.m_lock);
                --browser.m_observer_calls;
            }
            browser.m_changed.notify_all();
        }
    } done { *this };
    call(*observer);
    return true;
}

void ChromiumBrowser::guard_loop(std::stop_token stop)
{
    for (;;) {
        GuardTask task;
        {
            std::unique_lock guard(m_lock);
            m_changed.wait(guard, [&] { return m_stopping || stop.stop_requested() || !m_tasks.empty(); });
            if (m_stopping || stop.stop_requested())
                return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
            // Marked as running in the same locked step that takes it off the queue, so settle
            // cannot find it in neither place and return too early.
            m_running_tasks.insert(task.sequence);
        }
        try {
            bool heard = notify([&](BrowserObserver& observer) { observer.on_request(task.request); });
            if (!heard)
                fail(task.request); // nobody guards: nothing goes out
        } catch (std::exception const& error) {
            // Thread boundary: a request whose guard failed is refused.
            core::log_warning(std::string("browser request guard failed: ") + error.what());
            // Refusing can fail too, for instance when the target has already gone; that must not
            // end the worker.
            try {
                fail(task.request);
            } catch (DevToolsError const&) {
            }
        }
        {
            std::lock_guard guard(m_lock);
            m_running_tasks.erase(task.sequence);
        }
        m_changed.notify_all();
    }
}

// The context counts as known only once both commands have succeeded, since it is registered at
// the end.
std::string ChromiumBrowser::create_context(std::filesystem::path const& download_dir)
{
    std::filesystem::create_directories(download_dir);
    std::string sink = "http://127.0.0.1:" + std::to_string(m_sink->port());
    // Traffic that is not answered by interception is sent to the local sink. The bypass entry
    // removes the browser's built-in exception for loopback addresses, which would otherwise skip
    // the proxy.
    auto created = m_connection->call("Target.createBrowserContext",
        Json { { "disposeOnDetach", true }, { "proxyServer", sink }, { "proxyBypassList", "<-loopback>" } }, {},
        m_options.command_timeout);
    std::string id = core::json_string(created, "browserContextId");
    if (id.empty())
        throw DevToolsError("Target.createBrowserContext answered without a context");
    // With allowAndName the browser saves each file under its download id, and downloads relies on
    // that to find it. The folder is made absolute because the browser may run in another working
    // directory.
    m_connection->call("Browser.setDownloadBehavior",
        Json { { "behavior", "allowAndName" }, { "browserContextId", id },
            { "downloadPath", std::filesystem::absolute(download_dir).string() }, { "eventsEnabled", true } },
        {}, m_options.command_timeout);
    std::lock_guard guard(m_lock);
    m_contexts.insert(id);
    m_download_dirs[id] = std::filesystem::absolute(download_dir);
    return id;
}

void ChromiumBrowser::dispose_context(std::string const& context_id)
{
    {
        std::lock_guard guard(m_lock);
        // Removing the id first makes a second call for the same context do nothing.
        if (!m_contexts.erase(context_id))
            return;
    }
    try {
        m_connection->call("Target.disposeBrowserContext", Json { { "browserContextId", context_id } }, {},
            m_options.command_timeout);
    } catch (DevToolsError const& error) {
        core::log_warning(std::string("browser context could not be disposed: ") + error.what());
    }
    std::lock_guard guard(m_lock);
    // Done even when the command failed, so that waits on these pages end. The download folder
    // entry is kept here, so downloads can still fill in paths afterwards.
    for (auto& [id, page] : m_pages) {
        if (page.context_id == context_id)
            page.closed = true;
    }
    m_changed.notify_all();
}

// Opens about:blank, which needs no network, and returns the page only after it is marked ready; a
// caller can therefore navigate at once.
std::shared_ptr<BrowserPage> ChromiumBrowser::new_page(std::string const& context_id)
{
    auto created = m_connection->call("Target.createTarget",
        Json { { "url", "about:blank" }, { "browserContextId", context_id } }, {}, m_options.command_timeout);
    std::string target = core::json_string(created, "targetId");
    std::unique_lock guard(m_lock);
    // A page that closes early or a stopping browser ends the wait before the timeout, and the
    // check below turns that into an error.
    bool settled = m_changed.wait_for(guard, m_options.start_timeout, [&] {
        auto page = m_pages.find(target);
        return m_stopping || (page != m_pages.end() && (page->second.ready || page->second.closed));
    });
    auto page = m_pages.find(target);
    if (!settled || page == m_pages.end() || !page->second.ready)
        throw DevToolsError("browser page could not be put under guard");
    return std::make_shared<BrowserPage>(*this, target, page->second.session_id, context_id);
}

std::vector<std::shared_ptr<BrowserPage>> ChromiumBrowser::pages(std::string const& context_id)
{
    // The pointers refer into m_pages and are valid only while the lock is held, so the handles
    // are built before it is released.
    std::vector<PageState const*> found;
    std::lock_guard guard(m_lock);
    for (auto const& [id, page] : m_pages) {
        if (page.context_id == context_id && page.ready && !page.closed)
            found.push_back(&page);
    }
    std::sort(found.begin(), found.end(), [](auto a, auto b) { return a->order < b->order; });
    std::vector<std::shared_ptr<BrowserPage>> out;
    for (auto const* page : found)
        out.push_back(std::make_shared<BrowserPage>(*this, page->target_id, page->session_id, page->context_id));
    return out;
}

// Like fail and let_through, this must use the session that reported the request, because the
// interception id belongs to that session. The body is base64 since it may hold bytes that JSON
// cannot carry.
void ChromiumBrowser::fulfil(PausedRequest const& request, FulfilAnswer const& answer)
{
    Json headers = Json::array();
    for (auto const& [name, value] : answer.headers)
        headers.push_back(Json { { "name", name }, { "value", value } });
    m_connection->call("Fetch.fulfillRequest",
        Json { { "requestId", request.interception_id }, { "responseCode", answer.status }, { "responseHeaders", headers },
            { "body", base64_encode(answer.body) } },
        request.session_id, m_options.command_timeout);
}

void ChromiumBrowser::fail(PausedRequest const& request)
{
    // With this reason the page sees net::ERR_BLOCKED_BY_CLIENT, and a refused main document makes
    // its navigation fail.
    m_connection->call("Fetch.failRequest", Json { { "requestId", request.interception_id }, { "errorReason", "BlockedByClient" } },
        request.session_id, m_options.command_timeout);
}

void ChromiumBrowser::let_through(PausedRequest const& request)
{
    m_connection->call("Fetch.continueRequest", Json { { "requestId", request.interception_id } }, request.session_id,
        m_options.command_timeout);
}

std::string ChromiumBrowser::cookie_header(PausedRequest const& request)
{
    // The page's session asks for its own context's cookies; a worker's session may
    // not know the Network cookie commands.
    std::string session = request.session_id;
    {
        std::lock_guard guard(m_lock);
        if (auto page = m_pages.find(request.page_id); page != m_pages.end() && !page->second.closed)
            session = page->second.session_id;
    }
    // The browser selects the cookies that apply to the URL, including those hidden from scripts.
    // Cookies a=1 and b=2 give "a=1; b=2", and none give an empty string.
    auto answer = m_connection->call("Network.getCookies", Json { { "urls", Json::array({ request.url }) } }, session,
        m_options.command_timeout);
    std::string header;
    auto const& cookies = core::json_value(answer, "cookies");
    if (!cookies.is_array())
        return header;
    for (auto const& cookie : cookies) {
        if (!header.empty())
            header += "; ";
        header += core::json_string(cookie, "name") + "=" + core::json_string(cookie, "value");
    }
    return header;
}

// The round trip puts a mark in the message stream: events sent before the answer have arrived
// ahead of it. A request handler cannot call this, because its own task would count as running.
void ChromiumBrowser::settle()
{
    m_connection->call("Browser.getVersion", Json::object(), {}, m_options.command_timeout);
    std::unique_lock guard(m_lock);
    // If the next number is 8, the mark is 7: tasks up to 7 are waited for, while task 8 and later
    // ones cannot prolong the wait.
    std::uint64_t mark = m_next_task - 1;
    m_changed.wait(guard, [&] {
        if (m_stopping)
            return true;
        // The queue is served from the front in order of arrival, so looking at its first task is
        // enough.
        bool queued = !m_tasks.empty() && m_tasks.front().sequence <= mark;
        bool running = !m_running_tasks.empty() && *m_running_tasks.begin() <= mark;
        return !queued && !running;
    });
}

std::vector<BrowserDownload> ChromiumBrowser::downloads(std::string const& context_id)
{
    std::vector<BrowserDownload> out;
    std::lock_guard guard(m_lock);
    for (auto const& [guid, download] : m_downloads) {
        // A download whose context is not known is reported for whichever context asks, rather
        // than being lost.
        if (download.context_id == context_id || download.context_id.empty()) {
            out.push_back(download);
            // The path is filled in on the returned copy only, and only for finished downloads:
            // folder /d and id 42 give /d/42.
            if (out.back().state == "completed" && out.back().path.empty()) {
                if (auto dir = m_download_dirs.find(context_id); dir != m_download_dirs.end())
                    out.back().path = dir->second / guid;
            }
        }
    }
    return out;
}

}
