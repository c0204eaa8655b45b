// The guarded public request against loopback HTTPS servers standing in for public
// hosts and invoice platforms. Host names reach loopback only through the test's
// resolver, and loopback counts as public only through the test's classifier.

#include "net/guarded_public_request.h"

#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace tallywick::net {
namespace {

using test_support::LoopbackHttpServer;
using test_support::TestCertificateAuthority;

struct LoopbackIsPublic : AddressClassifier {
    bool is_public_unicast(IpAddress const& address) const override
    {
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        // The net:: qualifier is needed; the bare name would find this member function and call it
        // again without end.
        return net::is_public_unicast(address);
    }
};

// Returns an empty string if the body succeeds, so an expected reason cannot match by accident.
// Exceptions of other types pass through and fail the test.
std::string failure_reason(std::function<void()> const& body)
{
    try {
        body();
    } catch (PublicUrlPolicyError const& failure) {
        return failure.reason();
    }
    return "";
}

// A test first creates its servers and routes, then calls start(), and only then uses fetch().
// Names are resolved from m_addresses, which server() fills, so a host without a server cannot be
// resolved.
class GuardedRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
        m_authority = std::make_shared<TestCertificateAuthority>();
    }

    // The host becomes both the certificate name and the key under which the resolver finds the
    // bind address. The reference stays valid as more servers are added because the map holds
    // pointers, but a second call for the same host destroys the earlier server.
    LoopbackHttpServer& server(std::string const& host, std::string bind = "127.0.0.1", int port = 0, bool https = true)
    {
        auto& slot = m_servers[host];
        slot = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Options { https, { host }, m_authority, bind, port });
        m_addresses[host] = bind;
        return *slot;
    }

    // Call this after the last server(): it starts just the servers known by now and builds the
    // policy from their ports.
    void start()
    {
        PublicUrlPolicyOptions options;
        auto resolve = [this](std::string const& host, int) -> std::vector<std::string> {
            auto found = m_addresses.find(host);
            if (found == m_addresses.end())
                throw std::runtime_error("unknown test host");
            return { found->second };
        };
        // Both resolvers give the same answer, so the system's view and the public view of a host
        // agree in these tests.
        options.system_resolver = resolve;
        options.public_resolver = resolve;
        options.proxy = ProxySpecification::none();
        options.address_classifier = std::make_shared<LoopbackIsPublic>();
        for (auto& [host, server] : m_servers) {
            server->start();
            // The port is read after the server has started. Only HTTPS servers on a port other
            // than 443 get an exception; a plain HTTP server gets none, so its port remains
            // refused for ordinary requests.
            if (server->is_https() && server->port() != 443)
                options.allowed_host_ports.push_back({ host, server->port() });
        }
        m_policy = std::make_unique<PublicUrlPolicy>(options);
        PinnedHttpTransportOptions transport;
        transport.ca_file = m_authority->ca_file().string();
        // The transport takes a classifier of its own, so the loopback exception has to be given
        // here as well as to the policy.
        transport.address_classifier = std::make_shared<LoopbackIsPublic>();
        m_transport = std::make_unique<PinnedHttpTransport>(transport);
    }

    std::string url(std::string const& host, std::string const& path) { return m_servers.at(host)->url(host, path); }

    // Fetches within one test share m_session; the default limit is ten redirects.
    PinnedHttpResponse fetch(std::string const& target, GuardedRequestOptions options = {}, int max_redirects = 10)
    {
        return request_public(*m_transport, *m_policy, m_session, target, max_redirects, std::move(options));
    }

    // Echoes what arrived: method, body, and the headers the tests look at.
    static void echo(httplib::Request const& request, httplib::Response& response)
    {
        // A header that did not arrive is reported as an empty string, which is how the tests
        // recognise a dropped one.
        core::Json seen { { "method", request.method }, { "body", request.body },
            { "type", request.get_header_value("Content-Type") }, { "auth", request.get_header_value("Authorization") },
            { "cookie", request.get_header_value("Cookie") }, { "custom", request.get_header_value("X-Custom") } };
        response.set_content(seen.dump(), "application/json");
    }

    std::shared_ptr<TestCertificateAuthority> m_authority;
    std::map<std::string, std::unique_ptr<LoopbackHttpServer>> m_servers;
    std::map<std::string, std::string> m_addresses;
    std::unique_ptr<PublicUrlPolicy> m_policy;
    std::unique_ptr<PinnedHttpTransport> m_transport;
    HttpSession m_session;
    // The Authorization header that b.test received, stored by its handler and read once the fetch
    // has returned.
    std::string m_bounce_auth;
};

// After 301, 302 and 303 the POST becomes a GET without body or content type. After 307 and 308
// the method, the body "x=1" and its form content type are sent again.
TEST_F(GuardedRequestTest, MethodAndBodyFollowTheRedirectStatus)
{
    auto& a = server("a.test");
    for (int status : { 301, 302, 303, 307, 308 }) {
        a.route("POST", "/s" + std::to_string(status), [status](httplib::Request const&, httplib::Response& response) {
            response.status = status;
            response.set_header("Location", "/echo");
        });
    }
    // Registered for both methods, so whichever one the redirect leads to is echoed back.
    a.route("POST", "/echo", echo);
    a.get("/echo", echo);
    start();
    struct Case {
        int status;
        char const* method;
        char const* body;
        char const* type;
    };
    for (auto const& c : { Case { 301, "GET", "", "" }, Case { 302, "GET", "", "" }, Case { 303, "GET", "", "" },
             Case { 307, "POST", "x=1", "application/x-www-form-urlencoded" },
             Case { 308, "POST", "x=1", "application/x-www-form-urlencoded" } }) {
        GuardedRequestOptions options;
        // Given in lower case on purpose; the server must still see "POST".
        options.method = "post";
        options.data_fields = { { "x", "1" } };
        auto response = fetch(url("a.test", "/s" + std::to_string(c.status)), options);
        auto seen = response.json();
        EXPECT_EQ(seen["method"], c.method) << c.status;
        EXPECT_EQ(seen["body"], c.body) << c.status;
        EXPECT_EQ(seen["type"], c.type) << c.status;
        // The Location was the relative "/echo", so the final URL shows that it was resolved
        // against a.test.
        EXPECT_EQ(response.url, url("a.test", "/echo"));
    }
}

// The path is a.test, b.test and back to a.test. Authorization and Cookie are removed on the first
// change of origin and are not restored on the way back, even though the last host is the one they
// were meant for. X-Custom survives both hops.
TEST_F(GuardedRequestTest, CredentialsStayDroppedAfterTheFirstCrossOriginHop)
{
    auto& a = server("a.test");
    auto& b = server("b.test");
    // url() is called when the request arrives and not when the route is set up, because the
    // server's port is settled only by start().
    a.get("/start", [this](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", url("b.test", "/bounce"));
    });
    b.get("/bounce", [this](httplib::Request const& request, httplib::Response& response) {
        m_bounce_auth = request.get_header_value("Authorization");
        response.status = 302;
        response.set_header("Location", url("a.test", "/echo"));
    });
    a.get("/echo", echo);
    start();
    GuardedRequestOptions options;
    options.headers.set("Authorization", "Bearer secret");
    options.headers.set("Cookie", "sid=1");
    options.headers.set("X-Custom", "kept");
    auto seen = fetch(url("a.test", "/start"), options).json();
    EXPECT_EQ(m_bounce_auth, "");
    EXPECT_EQ(seen["auth"], "");
    EXPECT_EQ(seen["cookie"], "");
    EXPECT_EQ(seen["custom"], "kept");
}

TEST_F(GuardedRequestTest, TenRedirectsAreFollowedAndTheEleventhFails)
{
    auto& a = server("a.test");
    // The first number is the current hop and the second the last one, so /hop/0/N causes exactly
    // N redirects before the content "end".
    a.get("/hop/(\\d+)/(\\d+)", [](httplib::Request const& request, httplib::Response& response) {
        int at = std::stoi(request.matches[1]);
        int last = std::stoi(request.matches[2]);
        if (at < last) {
            response.status = 302;
            response.set_header("Location", "/hop/" + std::to_string(at + 1) + "/" + std::to_string(last));
            return;
        }
        response.set_content("end", "text/plain");
    });
    a.get("/private", [](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "http://10.0.0.1/x");
    });
    start();
    EXPECT_EQ(fetch(url("a.test", "/hop/0/10")).content, "end");
    EXPECT_EQ(failure_reason([&] { fetch(url("a.test", "/hop/0/11")); }), "too many redirects");
    // Three redirects against a limit of two: the limit passed by the caller is the one that
    // counts.
    EXPECT_EQ(failure_reason([&] { fetch(url("a.test", "/hop/0/3"), {}, 2); }), "too many redirects");
    EXPECT_EQ(failure_reason([&] { fetch(url("a.test", "/private")); }), "literal destination is not globally routable");
}

// The legacy chain: an API host on https, a plain-HTTP hop on an address literal at
// port 7100, and the format service on https at 443. Each test binds its own
// loopback addresses, so the fixed ports never clash between tests.
class LegacyChainTest : public GuardedRequestTest {
protected:
    // Sets up the three servers of the chain and has to run before start(). The literal is used as
    // host name, as bind address and inside the first Location.
    void serve_chain(std::string const& literal)
    {
        m_legacy_location = "http://" + literal + ":7100/qd/download/getInvoiceFile?fptqm=abc&t=1";
        auto& api = server("api.fpyun.test");
        api.get("/invoice/qd/download/getInvoiceFile", [this](httplib::Request const&, httplib::Response& response) {
            response.status = 302;
            // Read on each request, so a test can point the hop elsewhere while the servers are
            // running.
            response.set_header("Location", m_legacy_location);
        });
        auto& legacy = server(literal, literal, 7100, false);
        legacy.get("/qd/download/getInvoiceFile", [this](httplib::Request const& request, httplib::Response& response) {
            if (!m_legacy_redirects) {
                response.set_content("not a redirect", "text/plain");
                return;
            }
            response.status = 302;
            // Everything after "?" is copied unchanged, so "fptqm=abc&t=1" reaches the format
            // service in the same order. The scheme is http although that service speaks only
            // HTTPS.
            response.set_header("Location", "http://format.baiwang.test/format/d?" + request.target.substr(request.target.find('?') + 1));
        });
        // Port 443 needs no exception from the policy. On Linux, binding a port below 1024
        // normally requires extra rights.
        auto& format = server("format.baiwang.test", literal, 443);
        format.get("/format/d", [this](httplib::Request const& request, httplib::Response& response) {
            if (m_format_redirects) {
                response.status = 302;
                response.set_header("Location", "/format/again");
                return;
            }
            // The fptqm value is put into the body, so the content proves that the query survived
            // all the hops.
            response.set_content("%PDF-1.4 " + request.get_param_value("fptqm"), "application/pdf");
        });
    }

    std::string m_legacy_location;
    // When false, the plain HTTP hop answers with content of its own instead of passing the
    // request on.
    bool m_legacy_redirects { true };
    // When true, the format service answers with another redirect instead of the document.
    bool m_format_redirects { false };

    // The chain is described with the test host names, which serve_chain() also uses; the two must
    // agree.
    GuardedRequestOptions chain_options()
    {
        GuardedRequestOptions options;
        options.allow_fpyun_legacy_redirect = true;
        options.allow_direct_source_fallback = true;
        options.legacy_chain = LegacyDownloadChain { { "api.fpyun.test" }, "format.baiwang.test" };
        return options;
    }

    std::string entry() { return url("api.fpyun.test", "/invoice/qd/download/getInvoiceFile?fptqm=abc&t=1"); }
};

TEST_F(LegacyChainTest, ChainEndsWithAnHttpsRequestToTheFormatService)
{
    serve_chain("127.0.71.1");
    start();
    auto response = fetch(entry(), chain_options());
    EXPECT_EQ(response.content, "%PDF-1.4 abc");
    EXPECT_EQ(response.url, "https://format.baiwang.test/format/d?fptqm=abc&t=1");
    // Without the chain the plain-HTTP hop is an ordinary redirect to a refused port.
    EXPECT_EQ(failure_reason([&] { fetch(entry()); }), "port is not allowed");
}

// Each case departs from the accepted Location in one respect: order of the parameters, port,
// address, scheme, path, or a host name in place of an address. The first has the same parameters
// merely swapped, so order is part of the contract. A host name has its own reason text.
TEST_F(LegacyChainTest, LegacyHopOfAnotherShapeIsAContractMismatch)
{
    serve_chain("127.0.71.2");
    start();
    struct Case {
        std::string location;
        char const* reason;
    };
    Case const cases[] = {
        { "http://127.0.71.2:7100/qd/download/getInvoiceFile?t=1&fptqm=abc", "fpyun legacy redirect contract mismatch" },
        { "http://127.0.71.2:7101/qd/download/getInvoiceFile?fptqm=abc&t=1", "fpyun legacy redirect contract mismatch" },
        { "http://192.168.3.4:7100/qd/download/getInvoiceFile?fptqm=abc&t=1", "fpyun legacy redirect contract mismatch" },
        { "https://127.0.71.2:7100/qd/download/getInvoiceFile?fptqm=abc&t=1", "fpyun legacy redirect contract mismatch" },
        { "http://127.0.71.2:7100/qd/download/other?fptqm=abc&t=1", "fpyun legacy redirect contract mismatch" },
        { "http://cdn.example:7100/qd/download/getInvoiceFile?fptqm=abc&t=1", "fpyun legacy redirect must use a public literal address" },
    };
    for (auto const& c : cases) {
        m_legacy_location = c.location;
        EXPECT_EQ(failure_reason([&] { fetch(entry(), chain_options()); }), c.reason) << c.location;
    }
}

// The redirect stays on the format service's own host and is refused all the same; the chain
// allows none at its last step.
TEST_F(LegacyChainTest, FinalDownloadMustNotRedirect)
{
    serve_chain("127.0.71.3");
    m_format_redirects = true;
    start();
    EXPECT_EQ(failure_reason([&] { fetch(entry(), chain_options()); }), "fpyun final download must not redirect");
}

// The plain HTTP hop may only redirect. Its reply "not a redirect" is not handed to the caller as
// a download but ends in an error.
TEST_F(LegacyChainTest, PlainHttpHopAnsweringItselfIsAHandoffMismatch)
{
    serve_chain("127.0.71.4");
    m_legacy_redirects = false;
    start();
    EXPECT_EQ(failure_reason([&] { fetch(entry(), chain_options()); }), "fpyun legacy handoff contract mismatch");
}

}
}
