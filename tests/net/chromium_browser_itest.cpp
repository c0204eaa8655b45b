// The DevTools client against real Chromium: every request of a page reaches the
// observer paused and is answered from the test, never from the network.

#include "net/browser_page.h"
#include "net/chromium_browser.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallywick::net {
namespace {

using namespace std::chrono_literals;

// A missing browser throws and so fails the test instead of skipping it. Of several candidates the
// first is used.
std::filesystem::path chromium()
{
    auto found = chromium_candidates({});
    if (found.empty())
        throw std::runtime_error("no Chromium on PATH (scripts/install-deps installs it)");
    return found.front();
}

// Answers every request from a table of paths; anything else is refused.
struct TableObserver : BrowserObserver {
    // Not owned. It must be set before the observer is installed, because on_request uses it
    // without a null check.
    ChromiumBrowser* browser { nullptr };
    // Read without the lock, so the table has to be complete before the observer is handed to the
    // browser.
    std::map<std::string, FulfilAnswer> answers; // URL -> answer
    // Guards the four lists below, which the callbacks fill and the test reads.
    std::mutex lock;
    std::vector<PausedRequest> requests;
    std::vector<BrowserResponse> responses;
    std::vector<std::string> sockets;
    std::vector<std::string> unguarded;

    void on_request(PausedRequest const& request) override
    {
        {
            // The inner block frees the lock before the browser is called, so no answer is sent
            // while it is held. The request is recorded first, which means refused ones are listed
            // too.
            std::lock_guard guard(lock);
            requests.push_back(request);
        }
        auto found = answers.find(request.url);
        if (found == answers.end())
            browser->fail(request);
        else
            browser->fulfil(request, found->second);
    }
    void on_response(BrowserResponse const& response) override
    {
        std::lock_guard guard(lock);
        responses.push_back(response);
    }
    void on_socket(std::string const&, std::string const&, std::string const& url) override
    {
        std::lock_guard guard(lock);
        sockets.push_back(url);
    }
    void on_unguarded_target(std::string const&, std::string const& type, std::string const&) override
    {
        std::lock_guard guard(lock);
        unguarded.push_back(type);
    }
};

// Processes of the group that still run (zombies are dead: an init that does not
// reap may keep them listed).
int live_group_members(pid_t group)
{
    int live = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are not processes, and processes that end during the scan, give no line and
        // are passed over.
        if (!std::getline(stat, line))
            continue;
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last one. From "42 (a) b) S 1 40" the rest is "S 1 40":
        // state S, parent 1, group 40.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X')
            ++live;
    }
    return live;
}

FulfilAnswer html(std::string body)
{
    return { 200, { { "Content-Type", "text/html; charset=utf-8" } }, std::move(body) };
}

TEST(ChromiumBrowserTest, PagesSeeOnlyTheAnswersTheObserverGives)
{
    test_support::TempDir work;
    // The profile path and the process id are kept outside the inner block, because they are
    // checked after the browser's destructor has run at its end.
    std::filesystem::path profile;
    pid_t pid = -1;
    {
        ChromiumBrowser browser({ chromium(), work.path() });
        profile = browser.profile();
        pid = browser.pid();
        EXPECT_TRUE(std::filesystem::exists(profile));
        TableObserver observer;
        observer.browser = &browser;
        // The page causes four kinds of request: the document, an image, a POST from script and a
        // fetch from a worker. The worker is loaded from a blob, against which a relative path
        // cannot be resolved, so its URL is written in full. The image and the worker's URL have
        // no answer in the table and are refused.
        observer.answers["https://shop.test/"] = html("<!doctype html><title>商店</title><img src='/logo.png'>"
                                                      "<p>发票下载</p><script>fetch('/api', {method:'POST', body:'a=1'});"
                                                      "new Worker(URL.createObjectURL(new Blob([\"fetch('https://shop.test/from-worker')\"])))"
                                                      "</script>");
        observer.answers["https://shop.test/api"] = { 200, { { "Content-Type", "application/json" } }, "{}" };
        // Installed before the page exists, so that the very first navigation already reaches the
        // table.
        browser.set_observer(&observer);
        auto context = browser.create_context(work / "downloads");
        auto page = browser.new_page(context);
        auto response = page->navigate("https://shop.test/", 20s);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_TRUE(response->main_frame_document);
        EXPECT_EQ(page->evaluate("document.title"), "商店");
        // The script's fetch and the worker may still be under way when navigate returns, so the
        // recorded requests are looked at only after this wait.
        EXPECT_TRUE(page->wait_for_network_idle(300ms, 10s));
        browser.settle();
        {
            std::lock_guard guard(observer.lock);
            // A set of "method URL type" strings makes order and repeats irrelevant, and extra
            // requests by the browser do no harm.
            std::set<std::string> seen;
            for (auto const& request : observer.requests)
                seen.insert(request.method + " " + request.url + " " + request.resource_type);
            EXPECT_TRUE(seen.contains("GET https://shop.test/ Document")) << testing::PrintToString(seen);
            EXPECT_TRUE(seen.contains("GET https://shop.test/logo.png Image"));
            EXPECT_TRUE(seen.contains("POST https://shop.test/api XHR"));
            EXPECT_TRUE(seen.contains("GET https://shop.test/from-worker XHR"));
            for (auto const& request : observer.requests) {
                if (request.url == "https://shop.test/api") {
                    // A missing body compares as an empty string and fails the check instead of
                    // throwing.
                    EXPECT_EQ(request.body.value_or(""), "a=1");
                }
                if (request.url == "https://shop.test/") {
                    EXPECT_TRUE(request.is_main_frame_navigation);
                }
                // The worker's request is left out, so nothing is claimed about which page id it
                // carries.
                if (request.url != "https://shop.test/from-worker") {
                    EXPECT_EQ(request.page_id, page->id());
                }
            }
        }
        auto pdf = page->print_pdf();
        EXPECT_TRUE(pdf.starts_with("%PDF-"));
        EXPECT_TRUE(page->click_text("发票下载"));
        // Text that is not on the page gives false, not an exception.
        EXPECT_FALSE(page->click_text("没有这个"));
        // The browser's proxy setting points at the sink, so a connection there would mean that
        // something went out past the observer.
        EXPECT_EQ(browser.sink().connection_count(), 0u);
    }
    // The browser, its helpers and its profile are gone.
    EXPECT_FALSE(std::filesystem::exists(profile));
    // The browser's process id serves as the group id here, which lets the count include helpers
    // that outlive their parent.
    EXPECT_EQ(live_group_members(pid), 0);
}

}
}
