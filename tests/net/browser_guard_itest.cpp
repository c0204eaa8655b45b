// The browser guard against real Chromium. Two HTTPS servers on loopback stand in for
// invoice platforms ("shop.test" and "cdn.test"); only the test's resolver names
// them and only the test's classifier lets loopback count as public. Chromium itself
// reaches nothing: every byte it gets is the guard's fulfilment.

#include "net/browser_guard.h"
#include "net/browser_page.h"

#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace tallywick::net {
namespace {

using namespace std::chrono_literals;
using test_support::LoopbackHttpServer;
using test_support::TempDir;
using test_support::TestCertificateAuthority;

struct LoopbackIsPublic : AddressClassifier {
    bool is_public_unicast(IpAddress const& address) const override
    {
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        return net::is_public_unicast(address);
    }
};

// A plain TCP listener that counts every connection it is offered.
class CountingListener {
public:
    CountingListener()
    {
        // Close-on-exec keeps the socket out of programs this process starts, such as the browser.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at zero, so the kernel picks a free one at bind and getsockname reads
        // it back. Tests can then run side by side without agreeing on a number.
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0)
            throw std::runtime_error("listener bind failed");
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // Polling for 50 ms at a time lets the loop notice a stop request soon; a blocking
                // accept would keep the destructor waiting for a connection that may not come.
                pollfd fd { m_fd, POLLIN, 0 };
                if (::poll(&fd, 1, 50) > 0) {
                    int client = ::accept(m_fd, nullptr, nullptr);
                    if (client >= 0) {
                        // A connection counts as soon as it is accepted, even if nothing is sent,
                        // because a bare preconnect must be noticed too.
                        ++m_count;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~CountingListener()
    {
        // The thread is joined before the socket is closed. Otherwise it could poll a descriptor
        // number that had since been given to something else.
        m_thread.request_stop();
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    int count() const { return m_count.load(); }

private:
    int m_fd { -1 };
    int m_port { 0 };
    // Written by the listener thread and read by the test, hence atomic.
    std::atomic<int> m_count { 0 };
    std::jthread m_thread;
};

// Builds two servers, the policy, the pinned transport, a browser and the guard afresh for each
// test, so cookies, compromises and request counts do not carry over. Routes and helpers are
// shared by the tests, which mostly add pages, navigate through the guard and then ask for the
// page's verdict.
class BrowserGuardTest : public ::testing::Test {
protected:
    BrowserGuardTest()
    {
        // A proxy from the developer's environment could divert traffic meant for the loopback
        // servers.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
        // Both servers get certificates from this one authority, so a single CA file is enough for
        // the transport to verify either.
        m_authority = std::make_shared<TestCertificateAuthority>();
        m_shop = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Options { true, { "shop.test" }, m_authority });
        m_cdn = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Options { true, { "cdn.test" }, m_authority });
        // Routes are registered before the servers start, and the ports are read below only after
        // they have.
        add_routes();
        m_shop->start();
        m_cdn->start();

        PublicUrlPolicyOptions options;
        // Any other host name throws, so a test that reaches for an undeclared name fails at the
        // lookup instead of asking a real DNS server. The same function serves as system and
        // public resolver, so the two agree.
        auto resolve = [](std::string const& host, int) -> std::vector<std::string> {
            if (host == "shop.test" || host == "cdn.test")
                return { "127.0.0.1" };
            throw std::runtime_error("unknown test host");
        };
        options.system_resolver = resolve;
        options.public_resolver = resolve;
        options.proxy = ProxySpecification::none();
        // The servers listen on whatever ports they were given, so each host is allowed on exactly
        // its own port.
        options.allowed_host_ports = { { "shop.test", m_shop->port() }, { "cdn.test", m_cdn->port() } };
        options.address_classifier = std::make_shared<LoopbackIsPublic>();
        m_policy = std::make_unique<PublicUrlPolicy>(options);
        PinnedHttpTransportOptions transport;
        transport.ca_file = m_authority->ca_file().string();
        // Policy and transport each have a classifier of their own. Both need the loopback
        // exception, or an address accepted by one would be refused by the other.
        transport.address_classifier = std::make_shared<LoopbackIsPublic>();
        m_transport = std::make_unique<PinnedHttpTransport>(transport);

        auto found = chromium_candidates({});
        if (found.empty())
            throw std::runtime_error("no Chromium on PATH (scripts/install-deps installs it)");
        m_browser = std::make_unique<ChromiumBrowser>(ChromiumBrowserOptions { found.front(), m_work.path() });
        BrowserGuardOptions guard_options;
        guard_options.timeout_ms = 10000;
        m_guard = std::make_unique<BrowserGuard>(*m_browser, *m_policy, *m_transport, guard_options);
        // Pages are created within a context, so one is opened here before any test asks for a
        // page. A test that needs a clean state opens another.
        m_guard->open_context(m_work / "downloads");
    }

    // The guard works on the browser and goes first; the browser goes while its servers and work
    // folder still exist. The remaining members are destroyed after this body.
    ~BrowserGuardTest() override
    {
        m_guard.reset();
        m_browser.reset();
    }

    std::string shop(std::string const& path) const { return m_shop->url("shop.test", path); }
    std::string cdn(std::string const& path) const { return m_cdn->url("cdn.test", path); }

    // The handlers look pages up when a request arrives, so a test can add one after the servers
    // have started, as long as it does so before navigating there.
    void page_route(std::string name, std::string html) { m_pages[std::move(name)] = std::move(html); }

    void add_routes()
    {
        auto serve_page = [this](httplib::Request const& request, httplib::Response& response) {
            auto found = m_pages.find(request.matches[1]);
            if (found == m_pages.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "text/html; charset=utf-8");
        };
        // Both hosts serve the same page names. A test can thus ask for one page under two origins
        // and tell them apart by host alone.
        m_shop->get("/page/(.+)", serve_page);
        m_cdn->get("/page/(.+)", serve_page);
        // The target is computed when the request arrives, because the other server has no address
        // yet while the routes are being added.
        m_shop->get("/go", [this](httplib::Request const&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", cdn("/page/landing"));
        });
        m_shop->post("/submit", [](httplib::Request const&, httplib::Response& response) {
            // Status 307 keeps the method and body, so /final must receive the original POST.
            response.status = 307;
            response.set_header("Location", "/final");
        });
        m_shop->post("/final", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(request.method + ":" + request.body, "text/plain");
        });
        // Redirects to itself until the first number reaches the second: /hop/0/10 makes ten
        // redirects and answers "end 10", /hop/0/11 makes eleven.
        m_shop->get("/hop/(\\d+)/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
            int at = std::stoi(request.matches[1]);
            int last = std::stoi(request.matches[2]);
            if (at < last) {
                response.status = 302;
                response.set_header("Location", "/hop/" + std::to_string(at + 1) + "/" + std::to_string(last));
                return;
            }
            response.set_content("end " + std::to_string(at), "text/plain");
        });
        m_shop->get("/big\\.(woff2|pdf)", [](httplib::Request const& request, httplib::Response& response) {
            bool pdf = request.matches[1] == "pdf";
            std::string body = pdf ? "%PDF-1.4\n" : "wOF2";
            // Nine MiB lies between the two response limits asserted at the end of these tests, 8
            // MiB for fonts and 64 MiB for documents. The same size is therefore too much for one
            // type and fine for the other.
            body.resize(9 * 1024 * 1024, ' ');
            response.set_content(body, pdf ? "application/pdf" : "font/woff2");
            if (pdf)
                response.set_header("Content-Disposition", "attachment; filename=\"invoice.pdf\"");
        });
        m_shop->get("/echo-cookie", [](httplib::Request const& request, httplib::Response& response) {
            response.set_content(request.get_header_value("Cookie"), "text/plain");
        });
        m_shop->get("/set-cookies", [](httplib::Request const&, httplib::Response& response) {
            // Repeating set_header adds a second Set-Cookie header rather than replacing the
            // first, so this checks that both survive fulfilment.
            response.set_header("Set-Cookie", "first=1; Path=/");
            response.set_header("Set-Cookie", "second=2; Path=/");
            response.set_content("<!doctype html><title>cookies</title>", "text/html");
        });
    }

    // The reason a public navigation fails with, or "" when it succeeds.
    std::string navigation_failure(BrowserPage& page, std::string const& url)
    {
        // Only policy failures are turned into text. A timeout or a browser error passes through
        // and fails the test, so "" cannot hide one.
        try {
            m_guard->public_page_navigation(page, url, 15s);
            return "";
        } catch (PublicUrlPolicyError const& failure) {
            return failure.reason();
        }
    }

    // The failure text ensure_page_secure raises, or "" when the page is secure.
    std::string compromise_of(BrowserPage const& page)
    {
        // Asks about what the page has done so far. It waits for nothing, so tests first let the
        // traffic they expect take place.
        try {
            m_guard->ensure_page_secure(page);
            return "";
        } catch (PublicUrlPolicyError const& failure) {
            return failure.reason();
        }
    }

    TempDir m_work;
    std::shared_ptr<TestCertificateAuthority> m_authority;
    std::unique_ptr<LoopbackHttpServer> m_shop;
    std::unique_ptr<LoopbackHttpServer> m_cdn;
    std::map<std::string, std::string> m_pages;
    std::unique_ptr<PublicUrlPolicy> m_policy;
    std::unique_ptr<PinnedHttpTransport> m_transport;
    std::unique_ptr<ChromiumBrowser> m_browser;
    std::unique_ptr<BrowserGuard> m_guard;
};

TEST_F(BrowserGuardTest, PrivateImageIsAbortedAndCompromisesThePage)
{
    // The error handler changes the title, which shows that the abort also reached the page as an
    // ordinary failed image.
    page_route("private", "<!doctype html><title>x</title><img id=i src='http://192.168.1.1/logo.png'"
                          " onerror=\"document.title='blocked'\">");
    auto page = m_guard->new_page();
    // The image may be refused before or after the document's content has loaded.
    auto failure = navigation_failure(*page, shop("/page/private"));
    EXPECT_TRUE(failure == "" || failure == "literal destination is not globally routable") << failure;
    page->wait_for_load(10s);
    EXPECT_EQ(page->evaluate("document.title"), "blocked");
    EXPECT_EQ(compromise_of(*page), "literal destination is not globally routable");

    // A new navigation prepares the page afresh.
    page_route("clean", "<!doctype html><title>clean</title>");
    // The same page object is used again: the verdict belongs to one navigation, not to the page
    // for its lifetime.
    m_guard->public_page_navigation(*page, shop("/page/clean"), 15s);
    EXPECT_EQ(compromise_of(*page), "");
}

TEST_F(BrowserGuardTest, NavigationRedirectToAnotherHostPassesTheGuardAgain)
{
    page_route("landing", "<!doctype html><title>landing</title>");
    auto page = m_guard->new_page();
    auto response = m_guard->public_page_navigation(*page, shop("/go"), 15s);
    ASSERT_TRUE(response);
    // Compared in canonical form because the browser may spell the URL differently. The guard's
    // own effective URLs below must match exactly.
    EXPECT_EQ(canonical_url_for_comparison(response->url), canonical_url_for_comparison(cdn("/page/landing")));
    EXPECT_EQ(m_guard->effective_page_url(*page), cdn("/page/landing"));
    EXPECT_EQ(page->evaluate("document.title"), "landing");
    EXPECT_EQ(m_guard->effective_response_url(*response), cdn("/page/landing"));
    EXPECT_EQ(compromise_of(*page), "");
    // The landing page was fetched once. Resolving the redirect and then showing the target must
    // not cost a second request.
    EXPECT_EQ(m_cdn->request_count(), 1u);
}

TEST_F(BrowserGuardTest, RedirectChainMustEndWithinTheNavigationTimeout)
{
    m_shop->get("/go-slow", [this](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", cdn("/slow"));
    });
    m_cdn->get("/slow", [](httplib::Request const&, httplib::Response& response) {
        // The first hop answers at once and the second takes 2.5 seconds against a limit of one.
        // The timeout is thus crossed while the redirect target is being awaited, not in the
        // original request.
        std::this_thread::sleep_for(2500ms);
        response.set_content("<!doctype html><title>late</title>", "text/html");
    });
    auto page = m_guard->new_page();
    try {
        m_guard->public_page_navigation(*page, shop("/go-slow"), 1000ms);
        ADD_FAILURE() << "a redirect that outlived the timeout was waited for";
    } catch (BrowserTimeout const& timeout) {
        EXPECT_EQ(timeout.text(), "guarded browser redirect timed out");
    }
}

TEST_F(BrowserGuardTest, ScriptRedirectsAreFollowedInsideAndLimited)
{
    // Each run catches its own error and records "failed", so the combined promise resolves even
    // if one request is refused and the test can read both results.
    page_route("fetches", R"(<!doctype html><script>
      window.results = {};
      const run = async (name, url, init) => {
        try { const r = await fetch(url, init); results[name] = r.status + ' ' + (await r.text()) + ' ' + r.redirected; }
        catch (e) { results[name] = 'failed'; }
      };
      window.done = Promise.all([
        run('post', '/submit', {method: 'POST', body: 'x=1'}),
        run('ten', '/hop/0/10'),
      ]);
    </script>)");
    auto page = m_guard->new_page();
    m_guard->public_page_navigation(*page, shop("/page/fetches"), 15s);
    // The expression yields a promise, and evaluate returns the value it resolves to, so no
    // separate wait is needed.
    auto results = page->evaluate("done.then(() => results)");
    // The browser sees only the final answer, as if there had been no redirect.
    EXPECT_EQ(results["post"], "200 POST:x=1 false");
    // Ten redirects are still allowed; the eleventh, below, is not.
    EXPECT_EQ(results["ten"], "200 end 10 false");
    EXPECT_EQ(compromise_of(*page), "");

    // What fetch reports to the script is ignored here, since the outcome that matters is the
    // verdict recorded for the page.
    page->evaluate("fetch('/hop/0/11').then(() => 'ok', () => 'failed')");
    EXPECT_EQ(compromise_of(*page), "too many redirects");
}

TEST_F(BrowserGuardTest, LargeFontIsAbortedWhileLargePdfIsDelivered)
{
    page_route("font", R"(<!doctype html><style>@font-face{font-family:Big;src:url(/big.woff2)}
      body{font-family:Big}</style><p>发票</p>)");
    auto page = m_guard->new_page();
    // The font may be refused before or after the document's content has loaded.
    auto failure = navigation_failure(*page, shop("/page/font"));
    EXPECT_TRUE(failure == "" || failure == "pinned browser transport failed") << failure;
    // Waits until font loading has settled, so the verdict is not read while the request is still
    // under way.
    page->evaluate("document.fonts.ready.then(() => true)");
    EXPECT_EQ(compromise_of(*page), "pinned browser transport failed");

    auto second = m_guard->new_page();
    try {
        m_guard->public_page_navigation(*second, shop("/big.pdf"), 15s);
    } catch (BrowserNavigationError const&) {
        // A download ends the navigation without a document.
    }
    EXPECT_EQ(compromise_of(*second), "");
    std::optional<BrowserDownload> done;
    // The download finishes independently of the navigation, so it is polled for up to ten seconds
    // (200 times 50 ms).
    for (int i = 0; i < 200 && !done; ++i) {
        for (auto const& download : m_browser->downloads(m_guard->context_id())) {
            if (download.state == "completed")
                done = download;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(done);
    // The name comes from the Content-Disposition header set by the route, not from the path
    // /big.pdf, which shows that the header was passed on.
    EXPECT_EQ(done->suggested_filename, "invoice.pdf");
    EXPECT_EQ(std::filesystem::file_size(done->path), 9u * 1024 * 1024);
}

TEST_F(BrowserGuardTest, ResponseTheGuardDidNotProduceCompromisesThePage)
{
    page_route("plain", "<!doctype html><title>plain</title>");
    auto page = m_guard->new_page();
    auto response = m_guard->public_page_navigation(*page, shop("/page/plain"), 15s);
    ASSERT_TRUE(response);
    EXPECT_TRUE(m_guard->was_fulfilled(response->network_id));
    EXPECT_NO_THROW(m_guard->validate_browser_response(*response));

    // A copy of a genuine response that differs in its network id alone, so nothing else can
    // explain the rejection. It is handed to the guard as though the browser had reported it.
    BrowserResponse stranger = *response;
    stranger.network_id = "not-intercepted";
    m_guard->on_response(stranger);
    EXPECT_EQ(compromise_of(*page), "browser response was not produced by pinned fulfillment");

    // The opposite case: the id is known to the guard but the URL is on the other host. A valid id
    // must not vouch for a different origin.
    BrowserResponse moved = *response;
    moved.url = cdn("/page/plain");
    try {
        m_guard->validate_browser_response(moved);
        ADD_FAILURE() << "a response for another origin was accepted";
    } catch (PublicUrlPolicyError const& failure) {
        EXPECT_EQ(failure.reason(), "browser response target changed unexpectedly");
    }
}

TEST_F(BrowserGuardTest, WebSocketCompromisesTheWholeContextUntilANewOne)
{
    // The socket goes to a host that pages may otherwise use, so it is refused for being a
    // WebSocket and not for its address.
    page_route("socket", "<!doctype html><script>new WebSocket('wss://shop.test/ws')</script>");
    page_route("plain", "<!doctype html><title>plain</title>");
    auto page = m_guard->new_page();
    EXPECT_EQ(navigation_failure(*page, shop("/page/socket")), "browser WebSockets are blocked");

    // This page did nothing wrong itself. It is refused because it shares the compromised context,
    // and opening a new context is what lifts that.
    auto later = m_guard->new_page();
    EXPECT_THROW(m_guard->public_page_navigation(*later, shop("/page/plain"), 15s), PublicUrlPolicyError);
    EXPECT_EQ(compromise_of(*later), "browser WebSockets are blocked");

    m_guard->open_context(m_work / "downloads-2");
    auto fresh = m_guard->new_page();
    m_guard->public_page_navigation(*fresh, shop("/page/plain"), 15s);
    EXPECT_EQ(compromise_of(*fresh), "");
}

TEST_F(BrowserGuardTest, CookiesSetByScriptAndByResponsesTravelWithRequests)
{
    auto page = m_guard->new_page();
    m_guard->public_page_navigation(*page, shop("/set-cookies"), 15s);
    EXPECT_EQ(page->evaluate("document.cookie"), "first=1; second=2");
    // The fetch starts right after the script sets its cookie, so the guard has to see the cookies
    // as they are at the time of the request and not as they were at navigation.
    auto sent = page->evaluate("document.cookie = 'sid=abc; path=/'; fetch('/echo-cookie').then(r => r.text())");
    EXPECT_EQ(sent, "first=1; second=2; sid=abc");
    EXPECT_EQ(compromise_of(*page), "");
}

// Everything interception does not see must still reach nothing: the listener stands
// for any address a page could aim at.
TEST_F(BrowserGuardTest, TrafficPastInterceptionReachesNothing)
{
    CountingListener listener;
    std::string target = "127.0.0.1:" + std::to_string(listener.port());
    // Collects ways of opening connections that are not plain page requests: preconnect and
    // prefetch hints, sockets from the page and from a worker, WebRTC with a STUN server, a
    // service worker, and a beacon sent while the page goes away. The try blocks keep one refused
    // probe from stopping those after it.
    page_route("probes", "<!doctype html><link rel=preconnect href='http://" + target + "'>"
            "<link rel=dns-prefetch href='http://probe.example'>"
            "<script>"
            "try { new WebSocket('ws://" + target + "/'); } catch (e) {}"
            "new Worker(URL.createObjectURL(new Blob([\"try { new WebSocket('ws://" + target + "/w'); } catch (e) {}\"])));"
            "try { const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:" + target + "'}]});"
            "  pc.createDataChannel('x'); pc.createOffer().then(o => pc.setLocalDescription(o)); } catch (e) {}"
            "navigator.serviceWorker && navigator.serviceWorker.register('/sw.js').catch(() => {});"
            "addEventListener('pagehide', () => navigator.sendBeacon('http://" + target + "/beacon', 'x'));"
            "</script>");
    m_shop->get("/linked", [target](httplib::Request const&, httplib::Response& response) {
        // The same hint as in the page above, but given in a response header, where it appears
        // nowhere in the document.
        response.set_header("Link", "<http://" + target + "/>; rel=preconnect");
        response.set_content("<!doctype html><title>linked</title>", "text/html");
    });
    m_shop->get("/sw.js", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("self.addEventListener('fetch', () => {})", "text/javascript");
    });
    page_route("after", "<!doctype html><title>after</title>");
    // This page is loaded before the probes because they compromise the context, after which it
    // could not be navigated any more.
    auto linked = m_guard->new_page();
    m_guard->public_page_navigation(*linked, shop("/linked"), 15s);
    auto page = m_guard->new_page();
    // The socket and the service worker race to compromise the context first.
    std::set<std::string> const compromises { "browser WebSockets are blocked", "browser service workers are blocked" };
    EXPECT_TRUE(compromises.contains(navigation_failure(*page, shop("/page/probes"))));
    page->wait_for_network_idle(500ms, 5s);
    // The absence of a connection cannot be waited for, so the test leaves time for late attempts
    // before it trusts the count.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(compromises.contains(compromise_of(*page)));
    // A new context is needed for another navigation to succeed after the compromise.
    m_guard->open_context(m_work / "downloads-2");
    auto next = m_guard->new_page();
    m_guard->public_page_navigation(*next, shop("/page/after"), 15s);
    // The beacon is tied to pagehide, so the count is read only after the page has been closed and
    // another second has passed.
    page->close();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(listener.count(), 0);
}

// Popups and frames of another site run in targets of their own; they are guarded
// like the page, and what they do counts against the page that opened them.
TEST_F(BrowserGuardTest, PopupsAndCrossSiteFramesAreGuardedToo)
{
    page_route("opener", "<!doctype html><title>opener</title><a href='/page/popup' target=_blank>打开发票</a>");
    page_route("popup", "<!doctype html><title>popup</title><img src='http://10.1.2.3/x.png'>");
    auto page = m_guard->new_page();
    m_guard->public_page_navigation(*page, shop("/page/opener"), 15s);
    ASSERT_TRUE(page->click_text("打开发票"));
    std::shared_ptr<BrowserPage> popup;
    // The popup appears some time after the click, so the context's pages are polled for up to
    // five seconds for one that is not the opener.
    for (int i = 0; i < 100 && !popup; ++i) {
        for (auto const& candidate : m_browser->pages(m_guard->context_id())) {
            if (candidate->id() != page->id())
                popup = candidate;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(popup);
    popup->wait_for_load(10s);
    EXPECT_EQ(popup->evaluate("document.title"), "popup");
    // The popup's private image is held against the popup itself, and the opener stays secure. The
    // cross-site frame below differs: its request is held against the page that embeds it.
    EXPECT_EQ(compromise_of(*popup), "literal destination is not globally routable");
    EXPECT_EQ(compromise_of(*page), "");

    page_route("outer", "<!doctype html><title>outer</title><iframe src='" + cdn("/page/inner") + "'></iframe>");
    page_route("inner", "<!doctype html><script>fetch('http://10.9.9.9/x').catch(() => {})</script>");
    auto framed = m_guard->new_page();
    EXPECT_EQ(navigation_failure(*framed, shop("/page/outer")), "");
    // The frame's fetch may start after the navigation has returned, so the network has to fall
    // idle before the verdict is read.
    framed->wait_for_network_idle(300ms, 10s);
    EXPECT_EQ(compromise_of(*framed), "literal destination is not globally routable");
    // The one request is the frame's document, which shows that the frame did load through the
    // guard and then ran its script.
    EXPECT_EQ(m_cdn->request_count(), 1u);
}

TEST_F(BrowserGuardTest, ProviderNavigationWaitsForThePageToFallQuiet)
{
    // The title is set by a request that starts 200 ms after the script runs. A navigation that
    // returned when the document had loaded would find the title still empty.
    page_route("late", "<!doctype html><script>setTimeout(() => fetch('/page/data').then(r => r.text())"
                       ".then(t => document.title = t), 200)</script>");
    page_route("data", "loaded later");
    auto page = m_guard->new_page();
    auto response = m_guard->provider_page_navigation(*page, shop("/page/late"));
    ASSERT_TRUE(response);
    EXPECT_EQ(page->evaluate("document.title"), "loaded later");
}

TEST(DiscardBrowserArtifactsTest, OnlyFilesInsideStagingFromTheStartIndexGo)
{
    TempDir staging;
    TempDir outside;
    std::filesystem::create_directories(staging / "sub");
    for (auto const& path : { staging / "keep.pdf", staging / "sub" / "a.pdf", outside / "b.pdf" })
        std::ofstream(path) << "x";
    std::filesystem::create_symlink(outside / "b.pdf", staging / "link.pdf");
    // Index 0 lies before the start index and stays. Of the others, one is a real file inside
    // staging, one a link leading out, one outside, one missing, and one climbs out through two
    // parent steps although it begins with the staging path.
    std::vector<std::filesystem::path> artifacts { staging / "keep.pdf", staging / "sub" / "a.pdf", staging / "link.pdf",
        outside / "b.pdf", staging / "missing.pdf", staging / "sub" / ".." / ".." / "escape.pdf" };
    discard_browser_artifacts(artifacts, 1, staging.path());
    // Entries from the start index on leave the list even when their file was not deleted, so the
    // list never again offers a discarded artifact.
    EXPECT_EQ(artifacts, std::vector<std::filesystem::path> { staging / "keep.pdf" });
    EXPECT_TRUE(std::filesystem::exists(staging / "keep.pdf"));
    EXPECT_FALSE(std::filesystem::exists(staging / "sub" / "a.pdf"));
    // A link that leads out of staging is judged by where it leads.
    EXPECT_TRUE(std::filesystem::exists(outside / "b.pdf"));
}

TEST(LaunchChromiumTest, BrowsersAreTriedInOrderAndNoneStartingNamesTheLabel)
{
    TempDir runtime;
    auto fake = runtime / "chromium";
    // An executable script that exits at once: it passes for a candidate by its place and
    // permissions and fails only when started.
    std::ofstream(fake) << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    ChromiumLocations locations;
    locations.runtime_dir = runtime.path();
    locations.configured_path = "/bin/false";
    locations.path_names = { "sh" };
    auto found = chromium_candidates(locations);
    // The order is runtime folder, configured path, then names found on PATH. Further candidates
    // may follow, so only the first three are compared.
    ASSERT_GE(found.size(), 3u);
    EXPECT_EQ(found[0], fake);
    EXPECT_EQ(found[1], "/bin/false");
    EXPECT_EQ(found[2].filename(), "sh");

    // Without this name the shell is no longer among the programs to be started.
    locations.path_names.clear();
    ChromiumBrowserOptions options;
    options.work_dir = runtime / "work";
    options.start_timeout = std::chrono::seconds(5);
    try {
        launch_chromium(locations, options, "web invoice conversion");
        ADD_FAILURE() << "a program that exits was taken for a browser";
    } catch (BrowserUnavailableError const& error) {
        // The label passed in opens the message, so a user learns which task needed the browser.
        // The underlying reason is kept apart in cause().
        EXPECT_EQ(error.text(), "web invoice conversion: no production-supported Chromium, Chrome, or Edge browser could be "
                                "started. See release_prep/chromium_build_contract.md.");
        EXPECT_NE(error.cause(), "");
    }
    // No profile is left behind by the failed starts.
    EXPECT_TRUE(std::filesystem::is_empty(runtime / "work"));
}

TEST(RedirectPageTest, TargetIsAJsonLiteralThatCannotCloseTheScript)
{
    EXPECT_EQ(redirect_page("https://a.example/x?q=</script>&n=发"),
        "<!doctype html><meta charset=\"utf-8\"><script>location.replace("
        "\"https://a.example/x?q=<\\/script>&n=\\u53d1\")</script>");
}

TEST(BrowserResponseLimitTest, TypesCompareWithoutCase)
{
    for (auto type : { "Font", "font", "Image", "Media", "Script", "Stylesheet" })
        EXPECT_EQ(browser_response_limit(type), 8388608) << type;
    // Types outside the first group, the empty one included, get 64 MiB instead of 8. Documents
    // belong here because an invoice PDF can arrive as a navigation.
    for (auto type : { "Document", "XHR", "Fetch", "Other", "" })
        EXPECT_EQ(browser_response_limit(type), 67108864) << type;
}

}
}
