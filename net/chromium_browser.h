#pragma once

#include "core/json.h"
#include "net/chromium_process.h"
#include "net/devtools_connection.h"
#include "net/http_headers.h"
#include "net/proxy_sink.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::net {

class BrowserPage;

// A request that a page (or one of its frames or workers) is about to send, held by
// the browser until it is fulfilled, failed or let through.
struct PausedRequest {
    std::string session_id;      // the session whose interception paused it
    std::string interception_id; // the interception's own id, never a network id
    std::string network_id;      // the network request id, when the browser gave one
    std::string page_id;         // target id of the page it belongs to; empty: none known
    std::string context_id;
    std::string frame_id;
    std::string url;
    std::string method;          // upper case
    std::string resource_type;   // as the browser names it ("Document", "Font", ...)
    HttpHeaders headers;
    std::optional<std::string> body;
    bool is_navigation { false };
    bool is_main_frame_navigation { false };
};

// A response the browser reports as received by a page.
struct BrowserResponse {
    std::string page_id;
    std::string context_id;
    std::string network_id;
    std::string loader_id;
    std::string frame_id;
    std::string url;
    std::string resource_type;
    int status { 0 };
    bool main_frame_document { false };
};

// What a guard hears. on_request runs on a guard worker and must answer the request
// (fulfil, fail or let_through); the others run on the dispatcher thread and must
// not wait for the browser.
class BrowserObserver {
public:
    virtual ~BrowserObserver() = default;
    virtual void on_request(PausedRequest const& request) = 0;
    virtual void on_response(BrowserResponse const& response) = 0;
    // A WebSocket or WebTransport a page opened (interception never sees them).
    virtual void on_socket(std::string const& context_id, std::string const& page_id, std::string const& url) = 0;
    // A service worker, or a target that could not be put under interception.
    virtual void on_unguarded_target(std::string const& context_id, std::string const& type, std::string const& url) = 0;
};

struct BrowserDownload {
    std::string guid;
    std::string context_id;
    std::string url;
    std::string suggested_filename;
    std::string state; // "inProgress", "completed", "canceled"
    std::filesystem::path path; // the file, once completed
};

struct FulfilAnswer {
    int status { 200 };
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct ChromiumBrowserOptions {
    std::filesystem::path executable;     // absolute
    std::filesystem::path work_dir;       // profile and downloads live inside it
    size_t guard_workers { 4 };
    std::chrono::milliseconds command_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds start_timeout { std::chrono::seconds(30) };
};

// One guarded headless Chromium, driven over its DevTools pipe. Every target of
// every context (pages, popups, frames in other processes, workers) is attached
// paused, put under request interception with the cache and service workers
// bypassed, and only then let run. One dispatcher thread reads the pipe; paused
// requests go to a small bounded pool of guard workers; the browser's own
// bookkeeping is under one mutex.
class ChromiumBrowser {
public:
    explicit ChromiumBrowser(ChromiumBrowserOptions options);
    ~ChromiumBrowser();
    ChromiumBrowser(ChromiumBrowser const&) = delete;
    ChromiumBrowser& operator=(ChromiumBrowser const&) = delete;

    void set_observer(BrowserObserver* observer);

    // A fresh context (own cookies and storage) whose downloads go to download_dir.
    std::string create_context(std::filesystem::path const& download_dir);
    void dispose_context(std::string const& context_id);
    // A new 1280x800 page of the context, attached and guarded, showing about:blank.
    std::shared_ptr<BrowserPage> new_page(std::string const& context_id);
    // Pages of a context, in the order they appeared (popups included).
    std::vector<std::shared_ptr<BrowserPage>> pages(std::string const& context_id);

    // Answers to paused requests; each waits for the browser's acknowledgement and
    // throws DevToolsError when the browser refused it.
    void fulfil(PausedRequest const& request, FulfilAnswer const& answer);
    void fail(PausedRequest const& request);
    void let_through(PausedRequest const& request);

    // The cookies the browser would send with the request, as one Cookie value
    // (interception sees a request before the browser adds its cookies).
    std::string cookie_header(PausedRequest const& request);

    // Returns once every event the browser sent before the call has been handled and
    // every guard task started before it has finished.
    void settle();

    std::vector<BrowserDownload> downloads(std::string const& context_id);

    DevToolsConnection& connection() { return *m_connection; }
    ProxySink const& sink() const { return *m_sink; }
    std::chrono::milliseconds command_timeout() const { return m_options.command_timeout; }
    pid_t pid() const { return m_process ? m_process->pid() : -1; }
    std::filesystem::path profile() const { return m_process ? m_process->profile() : std::filesystem::path(); }
    bool closed() const { return m_connection->closed(); }

private:
    friend class BrowserPage;

    struct Session {
        std::string target_id;
        std::string type;
        std::string page_id;
        std::string context_id;
    };
    struct PageState {
        std::string target_id;
        std::string session_id;
        std::string context_id;
        std::string main_frame_id;
        std::string url;
        std::string loader_id;
        std::vector<std::string> committed_loaders; // main-frame documents, in order
        std::set<std::string> sent_away;            // documents that started a navigation of the main frame
        // Page script worlds of the main frame, newest last: (unique id, origin).
        std::vector<std::pair<std::string, std::string>> main_contexts;
        std::string security_origin;                // of the committed main-frame document
        std::map<std::string, std::set<std::string>> lifecycle; // loader id -> event names
        std::set<std::string> in_flight;                        // network ids
        std::chrono::steady_clock::time_point last_activity;
        std::vector<BrowserResponse> documents; // main-frame document responses, in order
        bool ready { false };
        bool closed { false };
        std::uint64_t order { 0 };
    };
    struct GuardTask {
        std::uint64_t sequence;
        PausedRequest request;
    };

    struct Command {
        char const* method;
        core::Json params;
        bool essential; // the target must not run when it fails
    };

    void run_batch(std::string const& session_id, std::vector<Command> commands,
        std::function<void(bool ok, std::string const& failure)> then);
    void shutdown();
    // Calls the observer, if one is set; false when none is.
    bool notify(std::function<void(BrowserObserver&)> const& call);
    void handle_event(DevToolsEvent const& event);
    void on_attached(DevToolsEvent const& event);
    void on_request_paused(DevToolsEvent const& event);
    void on_network_event(DevToolsEvent const& event);
    void on_page_event(DevToolsEvent const& event);
    void on_download_event(DevToolsEvent const& event);
    void guard_loop(std::stop_token stop);
    void refuse_unguarded(std::string const& session_id, PausedRequest const& request);

    ChromiumBrowserOptions m_options;
    std::unique_ptr<ProxySink> m_sink;
    std::unique_ptr<ChromiumProcess> m_process;
    std::unique_ptr<DevToolsConnection> m_connection;

    std::mutex m_lock;
    std::condition_variable m_changed;
    BrowserObserver* m_observer { nullptr };
    int m_observer_calls { 0 };
    std::map<std::string, Session> m_sessions;   // session id -> session
    std::map<std::string, PageState> m_pages;    // target id -> page
    std::map<std::string, BrowserDownload> m_downloads;
    std::set<std::string> m_contexts;
    std::map<std::string, std::filesystem::path> m_download_dirs; // context id -> folder
    std::uint64_t m_page_order { 0 };
    std::deque<GuardTask> m_tasks;
    std::set<std::uint64_t> m_running_tasks;
    std::uint64_t m_next_task { 1 };
    bool m_stopping { false };
    std::vector<std::jthread> m_workers;
};

}
