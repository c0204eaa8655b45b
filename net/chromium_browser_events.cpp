// The dispatcher's side of the browser: what each DevTools event changes and who
// hears of it. Everything here runs on the dispatcher thread and never waits for
// the browser.
#include "net/chromium_browser.h"

#include "core/ascii.h"
#include "core/logging.h"
#include "net/base64.h"

#include <atomic>
#include <memory>

namespace tallywick::net {

namespace {

using Json = core::Json;

// Looks at the first six characters only, enough for either five-letter prefix and independent of
// how long a data: URL is. The scheme is lowered first, so "DATA:text/html" is cut to "DATA:t" and
// matches. A URL shorter than six characters is simply taken whole.
bool is_local_scheme(std::string_view url)
{
    auto lower = core::ascii_lower(url.substr(0, 6));
    return lower.starts_with("data:") || lower.starts_with("blob:");
}

// Anything but a JSON object gives an empty header list, and a member whose value is not a string
// is skipped, so a malformed event cannot throw from the get call here.
HttpHeaders headers_from(Json const& object)
{
    HttpHeaders headers;
    if (!object.is_object())
        return headers;
    for (auto const& [name, value] : object.items()) {
        if (value.is_string())
            headers.add(name, value.get<std::string>());
    }
    return headers;
}

// The request body as the browser holds it: the raw entries when it gives them.
std::optional<std::string> body_of(Json const& request)
{
    // The entries are base64, so a body with binary bytes survives; they are joined in order into
    // one string. An empty array still yields a present, empty body, which is different from the
    // nullopt returned when the request carries no body at all.
    if (auto const* entries = core::json_member(request, "postDataEntries"); entries && entries->is_array()) {
        std::string body;
        for (auto const& entry : *entries) {
            auto decoded = base64_decode(core::json_string(entry, "bytes"));
            if (decoded)
                body += *decoded;
        }
        return body;
    }
    if (auto const* data = core::json_member(request, "postData"); data && data->is_string())
        return data->get<std::string>();
    return std::nullopt;
}

// Runs the last step once every command of a batch has been answered.
struct Batch {
    // Guards the three fields below it, which the answer callbacks change. Each callback shares
    // ownership of the batch, so it lives until the last answer has been handled.
    std::mutex lock;
    size_t outstanding { 0 };
    bool essential_failed { false };
    // Text of the first essential failure, in the form "Fetch.enable: <error>"; later failures do
    // not overwrite it.
    std::string failure;
    std::function<void(bool ok, std::string const& failure)> then;
};

}

// Routes one event to its handler by method name; methods that match no branch are dropped. The
// session check takes m_lock in its own scope because the handlers lock the same non-recursive
// mutex again.
void ChromiumBrowser::handle_event(DevToolsEvent const& event)
{
    auto const& method = event.method;
    // Attach and detach events skip the browser_ui filter: they announce the birth or end of
    // another session, and dropping them would leave m_sessions out of step with the browser.
    if (!event.session_id.empty() && method != "Target.attachedToTarget" && method != "Target.detachedFromTarget") {
        std::lock_guard guard(m_lock);
        auto session = m_sessions.find(event.session_id);
        if (session != m_sessions.end() && session->second.type == "browser_ui")
            return;
    }
    if (method == "Target.attachedToTarget")
        on_attached(event);
    else if (method == "Fetch.requestPaused")
        on_request_paused(event);
    else if (method.starts_with("Network."))
        on_network_event(event);
    else if (method.starts_with("Page.") || method == "Runtime.executionContextCreated" || method == "Target.detachedFromTarget"
        || method == "Inspector.targetCrashed")
        on_page_event(event);
    else if (method.starts_with("Browser.download"))
        on_download_event(event);
}

// Registers a new target, then puts it under guard in a chain of callbacks: the guard batch must
// succeed before the target is told to run. Two session ids are in play: event.session_id is the
// parent that reported the target, child is the new target's own session, to which the commands
// go.
void ChromiumBrowser::on_attached(DevToolsEvent const& event)
{
    auto const& params = event.params;
    std::string child = core::json_string(params, "sessionId");
    auto const& info = core::json_value(params, "targetInfo");
    Session session;
    session.target_id = core::json_string(info, "targetId");
    session.type = core::json_string(info, "type");
    session.context_id = core::json_string(info, "browserContextId");
    std::string url = core::json_string(info, "url");
    bool waiting = core::json_bool(params, "waitingForDebugger");
    {
        std::lock_guard guard(m_lock);
        if (session.type == "page") {
            // A page, popups included, is its own owner. Other targets take the owner of the
            // session they were attached through, so a worker started by an iframe of page P also
            // ends up with page_id P. With an unknown parent the id stays empty.
            session.page_id = session.target_id;
            PageState page;
            page.target_id = session.target_id;
            page.session_id = child;
            page.context_id = session.context_id;
            // The target id serves as the main frame's id until Page.frameNavigated reports the
            // actual one.
            page.main_frame_id = session.target_id;
            page.url = url;
            page.last_activity = std::chrono::steady_clock::now();
            page.order = ++m_page_order;
            m_pages[session.target_id] = std::move(page);
        } else if (auto parent = m_sessions.find(event.session_id); parent != m_sessions.end()) {
            session.page_id = parent->second.page_id;
            if (session.context_id.empty())
                session.context_id = parent->second.context_id;
        }
        // The session is recorded before any command is posted to it, so events those commands set
        // off can already be traced to their page and context.
        m_sessions[child] = session;
    }
    if (session.type == "browser_ui") {
        // The browser's own interface (its omnibox popup and the like): chrome://
        // documents that are no page of ours. Anything it sent would meet the sink.
        if (waiting)
            m_connection->post("Runtime.runIfWaitingForDebugger", Json::object(), child);
        return;
    }
    if (session.type == "service_worker") {
        // It stays paused: it never runs a line, and its context is compromised.
        notify([&](BrowserObserver& observer) { observer.on_unguarded_target(session.context_id, session.type, url); });
        return;
    }

    bool framed = session.type == "page" || session.type == "iframe";
    bool is_page = session.type == "page";
    // Interception is in place before the target runs a line: the browser answers
    // it at once. The network and page domains are answered by the target's
    // renderer, which waits paused: they go out first and are answered after it runs.
    std::vector<Command> network_commands;
    // The one essential command of this batch: if it fails the observer hears of an unguarded
    // target. Failures of the three after it are ignored.
    network_commands.push_back({ "Network.enable", Json::object(), true });
    network_commands.push_back({ "Network.setCacheDisabled", Json { { "cacheDisabled", true } }, false });
    network_commands.push_back({ "Network.setBypassServiceWorker", Json { { "bypass", true } }, false });
    network_commands.push_back({ "Network.setBlockedURLs", Json { { "urls", Json::array({ "ws://*", "wss://*", "ws:*", "wss:*" }) } }, false });
    // This batch must stay apart from the guard batch. Its answers come only once the target runs,
    // so making the run wait for them would leave a paused target waiting forever.
    run_batch(child, std::move(network_commands), [this, session, url](bool ok, std::string const& failure) {
        if (ok)
            return;
        // Without network events no response of the target could be checked.
        core::log_warning("browser " + session.type + " could not be watched: " + failure);
        notify([&](BrowserObserver& observer) { observer.on_unguarded_target(session.context_id, session.type, url); });
    });
    std::vector<Command> guard_commands;
    // A dedicated worker has no interception of its own: its requests pause in the
    // session of the frame that started it.
    guard_commands.push_back({ "Fetch.enable",
        Json { { "patterns", Json::array({ Json { { "urlPattern", "*" }, { "requestStage", "Request" } } }) } },
        session.type != "worker" });
    // Makes the target's own children attach to this connection already paused, each with its own
    // session id (flatten), so they come back through on_attached in turn. It is essential for
    // pages and iframes only.
    guard_commands.push_back({ "Target.setAutoAttach",
        Json { { "autoAttach", true }, { "waitForDebuggerOnStart", true }, { "flatten", true } }, framed });

    // A page becomes ready after two events in either order: its page commands are answered, and
    // it has been released to run. Other targets need just the release. The copies of this lambda
    // share one counter, so for a page the first call takes it from 2 to 1 and returns, and the
    // second sets ready.
    auto mark_ready = [this, target = session.target_id, parts = std::make_shared<std::atomic<int>>(is_page ? 2 : 1)]() {
        if (--*parts > 0)
            return;
        std::lock_guard guard(m_lock);
        // Targets other than pages have no entry in m_pages, so for them this finds nothing and
        // just wakes the waiters.
        if (auto page = m_pages.find(target); page != m_pages.end())
            page->second.ready = true;
        m_changed.notify_all();
    };
    run_batch(child, std::move(guard_commands), [this, child, session, url, waiting, is_page, mark_ready](bool ok, std::string const& failure) {
        if (!ok) {
            core::log_warning("browser " + session.type + " could not be guarded: " + failure);
            {
                // The lock covers only the change of state and is released before the observer is
                // called. Setting closed and waking the waiters lets them see that this page will
                // not become ready.
                std::lock_guard guard(m_lock);
                if (auto page = m_pages.find(session.target_id); page != m_pages.end() && is_page)
                    page->second.closed = true;
            }
            notify([&](BrowserObserver& observer) { observer.on_unguarded_target(session.context_id, session.type, url); });
            m_changed.notify_all();
            // Leaves before the release below, so a target that was waiting for the debugger stays
            // paused and never runs without its guard.
            return;
        }
        // Posted before the release so that page, lifecycle and script-world events are switched
        // on from the start, but not waited for, since the renderer answers them after it runs.
        // The batch callback ignores its result: a failure here still counts towards ready.
        if (is_page) {
            std::vector<Command> page_commands;
            page_commands.push_back({ "Page.enable", Json::object(), false });
            page_commands.push_back({ "Page.setLifecycleEventsEnabled", Json { { "enabled", true } }, false });
            page_commands.push_back({ "Runtime.enable", Json::object(), false });
            page_commands.push_back({ "Emulation.setDeviceMetricsOverride",
                Json { { "width", 1280 }, { "height", 800 }, { "deviceScaleFactor", 1 }, { "mobile", false } }, false });
            run_batch(child, std::move(page_commands), [mark_ready](bool, std::string const&) { mark_ready(); });
        }
        // A target that was not paused on attach has nothing to release, so its share of the
        // readiness count is given at once.
        if (waiting)
            m_connection->post("Runtime.runIfWaitingForDebugger", Json::object(), child, [mark_ready](DevToolsAnswer const&) { mark_ready(); });
        else
            mark_ready();
    });
}

// Posts the commands in order without waiting between them and calls then exactly when the last
// answer arrives, whatever the order of the answers. The result is ok unless an essential command
// failed; other failures are not reported.
void ChromiumBrowser::run_batch(std::string const& session_id, std::vector<Command> commands,
    std::function<void(bool ok, std::string const& failure)> then)
{
    auto batch = std::make_shared<Batch>();
    batch->then = std::move(then);
    // Set to the full count before the first post, so an early answer cannot bring it to zero
    // while commands are still to be sent. With two commands it goes 2, 1, 0, and the second
    // answer runs then.
    batch->outstanding = commands.size();
    // With no commands there would be no answer to trigger the last step, so it runs here, before
    // run_batch returns.
    if (commands.empty()) {
        batch->then(true, {});
        return;
    }
    for (auto& command : commands) {
        // Copied out of the command because the callback may run after the vector is gone.
        bool essential = command.essential;
        std::string name = command.method;
        m_connection->post(command.method, std::move(command.params), session_id, [batch, essential, name](DevToolsAnswer const& answer) {
            bool last = false;
            {
                std::lock_guard guard(batch->lock);
                if (!answer.result && essential && !batch->essential_failed) {
                    batch->essential_failed = true;
                    batch->failure = name + ": " + answer.error;
                }
                last = --batch->outstanding == 0;
            }
            // Called with the batch lock released, as then may start another batch or take m_lock.
            // Reading the result unlocked is sound: the count is zero, so no other answer is left
            // to change it.
            if (last)
                batch->then(!batch->essential_failed, batch->failure);
        });
    }
}

// Turns a paused request into a task for the guard workers. The browser holds the request until it
// gets an answer, so each path here must end in one: continued, queued for a worker, or failed.
void ChromiumBrowser::on_request_paused(DevToolsEvent const& event)
{
    auto const& params = event.params;
    auto const& request = core::json_value(params, "request");
    PausedRequest paused;
    paused.session_id = event.session_id;
    paused.interception_id = core::json_string(params, "requestId");
    paused.network_id = core::json_string(params, "networkId");
    paused.frame_id = core::json_string(params, "frameId");
    // The browser reports the fragment apart from the URL; the two are joined so that the guard
    // sees the full address.
    paused.url = core::json_string(request, "url") + core::json_string(request, "urlFragment");
    paused.method = core::ascii_upper(core::json_string(request, "method", "GET"));
    paused.resource_type = core::json_string(params, "resourceType");
    paused.headers = headers_from(core::json_value(request, "headers"));
    paused.body = body_of(request);
    // True for documents in subframes as well; is_main_frame_navigation below tells the two apart.
    paused.is_navigation = core::ascii_lower(paused.resource_type) == "document";
    if (is_local_scheme(paused.url)) {
        // Bytes the page already holds: nothing to fetch, nothing to guard.
        m_connection->post("Fetch.continueRequest", Json { { "requestId", paused.interception_id } }, event.session_id);
        return;
    }
    {
        std::lock_guard guard(m_lock);
        if (auto session = m_sessions.find(event.session_id); session != m_sessions.end()) {
            paused.page_id = session->second.page_id;
            paused.context_id = session->second.context_id;
        }
        std::string main_frame;
        if (auto page = m_pages.find(paused.page_id); page != m_pages.end())
            main_frame = page->second.main_frame_id;
        // When the page is unknown, main_frame is empty and a navigation counts as one of the main
        // frame. Otherwise the frame ids must match: with main frame F1, a document request from
        // frame F2 gives false.
        paused.is_main_frame_navigation = paused.is_navigation && (main_frame.empty() || main_frame == paused.frame_id);
        if (!m_stopping) {
            // Numbers rise from 1 in order of arrival. The request is moved into the queue, so
            // paused must not be read after this on the queued path.
            m_tasks.push_back(GuardTask { m_next_task++, std::move(paused) });
            m_changed.notify_all();
            return;
        }
    }
    // Reached only while stopping, when no new task is queued; the request is refused here instead
    // of being left hanging in the browser. paused has not been moved from on this path.
    m_connection->post("Fetch.failRequest", Json { { "requestId", paused.interception_id }, { "errorReason", "BlockedByClient" } },
        event.session_id);
}

// Keeps the owning page's record of network activity and collects what the observer should hear.
// Events from iframe and worker sessions count towards the page too, through the session's
// page_id. State changes under m_lock; the observer is called after it is released.
void ChromiumBrowser::on_network_event(DevToolsEvent const& event)
{
    auto const& params = event.params;
    auto const& method = event.method;
    std::string id = core::json_string(params, "requestId");
    std::string page_id, context_id;
    std::optional<BrowserResponse> response;
    {
        std::lock_guard guard(m_lock);
        if (auto session = m_sessions.find(event.session_id); session != m_sessions.end()) {
            page_id = session->second.page_id;
            context_id = session->second.context_id;
        }
        auto page = m_pages.find(page_id);
        auto now = std::chrono::steady_clock::now();
        if (method == "Network.requestWillBeSent" && page != m_pages.end()) {
            // A set, because a redirect announces the same request id again: the repeated insert
            // adds nothing, and one finish or failure clears it.
            page->second.in_flight.insert(id);
            page->second.last_activity = now;
        } else if ((method == "Network.loadingFinished" || method == "Network.loadingFailed") && page != m_pages.end()) {
            page->second.in_flight.erase(id);
            page->second.last_activity = now;
        } else if (method == "Network.responseReceived") {
            auto const& data = core::json_value(params, "response");
            BrowserResponse seen;
            seen.page_id = page_id;
            seen.context_id = context_id;
            seen.network_id = id;
            seen.loader_id = core::json_string(params, "loaderId");
            seen.frame_id = core::json_string(params, "frameId");
            seen.url = core::json_string(data, "url");
            seen.resource_type = core::json_string(params, "type");
            // A response without a status is recorded as 0.
            seen.status = static_cast<int>(core::json_integer(data, "status").value_or(0));
            // A response whose page is unknown is still passed to the observer, with
            // main_frame_document left false.
            if (page != m_pages.end()) {
                seen.main_frame_document
                    = core::ascii_lower(seen.resource_type) == "document" && seen.frame_id == page->second.main_frame_id;
                if (seen.main_frame_document)
                    page->second.documents.push_back(seen);
                page->second.last_activity = now;
            }
            // Filtered only after the page's record is updated: a main-frame data: document joins
            // documents and refreshes last_activity, but the observer does not hear of it.
            if (!is_local_scheme(seen.url))
                response = std::move(seen);
        }
    }
    if (method == "Network.requestWillBeSent" || method == "Network.loadingFinished" || method == "Network.loadingFailed")
        m_changed.notify_all();
    if (response)
        notify([&](BrowserObserver& observer) { observer.on_response(*response); });
    else if (method == "Network.webSocketCreated" || method == "Network.webTransportCreated")
        notify([&](BrowserObserver& observer) { observer.on_socket(context_id, page_id, core::json_string(params, "url")); });
}

// Updates PageState from the page's own session. The lock is held to the end, so the handler
// changes state and wakes waiters but does not call the observer.
void ChromiumBrowser::on_page_event(DevToolsEvent const& event)
{
    auto const& params = event.params;
    auto const& method = event.method;
    if (method == "Page.javascriptDialogOpening") {
        // A dialog would hold the page still until someone answers it.
        m_connection->post("Page.handleJavaScriptDialog", Json { { "accept", false } }, event.session_id);
        return;
    }
    std::lock_guard guard(m_lock);
    // Handled before the session lookup below because the event arrives on the parent's session;
    // the one that ended is named in the parameters and may be of any type.
    if (method == "Target.detachedFromTarget") {
        std::string child = core::json_string(params, "sessionId");
        if (auto session = m_sessions.find(child); session != m_sessions.end()) {
            if (session->second.type == "page") {
                // The page is marked closed but stays in m_pages, so its recorded documents and
                // loaders can still be read. Only the session entry is removed.
                if (auto page = m_pages.find(session->second.target_id); page != m_pages.end())
                    page->second.closed = true;
            }
            m_sessions.erase(session);
        }
        m_changed.notify_all();
        return;
    }
    auto session = m_sessions.find(event.session_id);
    if (session == m_sessions.end() || session->second.type != "page")
        return;
    auto page = m_pages.find(session->second.target_id);
    if (page == m_pages.end())
        return;
    auto& state = page->second;
    if (method == "Inspector.targetCrashed") {
        state.closed = true;
    } else if (method == "Page.lifecycleEvent") {
        // Filed under the loader id so that a "load" from the previous document is not taken for
        // one of the new document. Subframe events are left out.
        if (core::json_string(params, "frameId") == state.main_frame_id)
            state.lifecycle[core::json_string(params, "loaderId")].insert(core::json_string(params, "name"));
    } else if (method == "Page.frameNavigated") {
        auto const& frame = core::json_value(params, "frame");
        // A frame without a parent is the main frame; commits in subframes change nothing here.
        if (core::json_string(frame, "parentId").empty()) {
            state.main_frame_id = core::json_string(frame, "id", state.main_frame_id);
            state.url = core::json_string(frame, "url") + core::json_string(frame, "urlFragment");
            state.loader_id = core::json_string(frame, "loaderId");
            state.security_origin = core::json_string(frame, "securityOrigin");
            state.committed_loaders.push_back(state.loader_id);
        }
    } else if (method == "Page.frameRequestedNavigation") {
        // Stored under the document still showing, since the new one has not committed. If L1 asks
        // for a navigation and L2 then commits, sent_away holds L1 while loader_id is L2.
        if (core::json_string(params, "frameId") == state.main_frame_id)
            state.sent_away.insert(state.loader_id);
    } else if (method == "Runtime.executionContextCreated") {
        // After a cross-site navigation the old renderer lingers for a moment, its
        // world still alive: scripts are aimed at the committed document's world.
        auto const& context = core::json_value(params, "context");
        auto const& aux = core::json_value(context, "auxData");
        // isDefault picks the page's own script world and leaves out isolated worlds in the same
        // frame.
        if (core::json_string(aux, "frameId") == state.main_frame_id && core::json_bool(aux, "isDefault")) {
            state.main_contexts.emplace_back(core::json_string(context, "uniqueId"), core::json_string(context, "origin"));
            // Keeps the newest 16 worlds: the seventeenth pushes out the oldest, so a page that
            // navigates endlessly does not grow the list.
            if (state.main_contexts.size() > 16)
                state.main_contexts.erase(state.main_contexts.begin());
        }
    } else if (method == "Page.navigatedWithinDocument") {
        // Fragment changes and history.pushState keep the same document, so only the URL moves;
        // loader_id and committed_loaders stay as they are.
        if (core::json_string(params, "frameId") == state.main_frame_id)
            state.url = core::json_string(params, "url");
    } else {
        // Events that touch no state return without waking anyone.
        return;
    }
    m_changed.notify_all();
}

// Follows each download by its guid: the begin event creates the entry, and progress events update
// it and wake waiters.
void ChromiumBrowser::on_download_event(DevToolsEvent const& event)
{
    auto const& params = event.params;
    std::string guid = core::json_string(params, "guid");
    std::lock_guard guard(m_lock);
    if (event.method == "Browser.downloadWillBegin") {
        BrowserDownload download;
        download.guid = guid;
        download.url = core::json_string(params, "url");
        download.suggested_filename = core::json_string(params, "suggestedFilename");
        download.state = "inProgress";
        std::string frame = core::json_string(params, "frameId");
        for (auto const& [id, page] : m_pages) {
            // The event names a frame, not a context, so the context is taken from the page whose
            // main frame or target id matches it.
            if (page.main_frame_id == frame || id == frame)
                download.context_id = page.context_id;
        }
        m_downloads[guid] = std::move(download);
    } else if (event.method == "Browser.downloadProgress") {
        auto found = m_downloads.find(guid);
        if (found == m_downloads.end())
            return;
        // An event without a state keeps the one already recorded.
        found->second.state = core::json_string(params, "state", found->second.state);
        // The path is filled in only at completion, so a download still in progress or canceled
        // has an empty one.
        if (found->second.state == "completed") {
            std::string path = core::json_string(params, "filePath");
            found->second.path = path.empty() ? std::filesystem::path() : std::filesystem::path(path);
        }
    }
    m_changed.notify_all();
}

}
