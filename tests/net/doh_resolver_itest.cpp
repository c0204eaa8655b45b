// The DNS-over-HTTPS resolver with its real HTTPS fetch against loopback servers that
// speak the JSON DNS format; the public services are never contacted.

#include "net/doh_resolver.h"
#include "net/public_url_policy.h"

#include "core/json.h"
#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tallywick::net {
namespace {

using test_support::LoopbackHttpServer;
using test_support::TestCertificateAuthority;
using Strings = std::vector<std::string>;

// One JSON DNS service: a fixed A and AAAA answer per name.
class DnsJsonService {
public:
    DnsJsonService(std::shared_ptr<TestCertificateAuthority> authority, std::string path,
        std::map<std::string, std::pair<Strings, Strings>> records, std::vector<std::string> names = { "127.0.0.1" })
        : m_server(LoopbackHttpServer::Options { .https = true, .certificate_names = std::move(names), .authority = std::move(authority) })
        , m_records(std::move(records))
        , m_path(std::move(path))
    {
        m_server.get(m_path, [this](httplib::Request const& request, httplib::Response& response) {
            {
                // Requests are handled off the test's own thread, so the two lists are shared
                // state and need the lock. m_records is not changed after construction and is read
                // without it.
                std::lock_guard guard(m_lock);
                m_accept_headers.push_back(request.get_header_value("Accept"));
                m_names.push_back(request.get_param_value("name") + "/" + request.get_param_value("type"));
            }
            auto it = m_records.find(request.get_param_value("name"));
            // An unknown name gets status 3 (NXDOMAIN) and no "Answer" member at all. A known name
            // gets status 0 even if its list for the asked type is empty; the reply then carries
            // an empty array.
            core::Json reply = { { "Status", it == m_records.end() ? 3 : 0 } };
            if (it != m_records.end()) {
                bool v6 = request.get_param_value("type") == "AAAA";
                reply["Answer"] = core::Json::array();
                // The record type numbers are those of DNS: 28 for AAAA, 1 for A. A type parameter
                // other than "AAAA" is answered from the A list.
                for (auto const& data : v6 ? it->second.second : it->second.first)
                    reply["Answer"].push_back({ { "name", it->first + "." }, { "type", v6 ? 28 : 1 }, { "TTL", 5 }, { "data", data } });
            }
            response.set_content(reply.dump(), "application/dns-json");
        });
        m_server.start();
    }

    // {name} and {type} stay in the text as placeholders; the resolver fills them in for each
    // query.
    std::string endpoint() const { return m_server.url("127.0.0.1", m_path + "?name={name}&type={type}"); }
    size_t queries() const { return m_server.request_count(); }
    Strings names() const
    {
        std::lock_guard guard(m_lock);
        return m_names;
    }
    Strings accept_headers() const
    {
        std::lock_guard guard(m_lock);
        return m_accept_headers;
    }

private:
    LoopbackHttpServer m_server;
    // Keyed by host name; the first list holds the A data, the second the AAAA data.
    std::map<std::string, std::pair<Strings, Strings>> m_records;
    std::string m_path;
    // Mutable because the const accessors lock it while they copy a list.
    mutable std::mutex m_lock;
    Strings m_names;
    Strings m_accept_headers;
};

class DohResolverOverHttps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The system proxy settings apply to the fetch; none may be in the way here.
        for (char const* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            unsetenv(name);
    }

    // The opener is given only the CA file of m_authority, so a service whose certificate comes
    // from another authority fails the TLS handshake. An empty clock leaves the resolver to its
    // own time source.
    CachedDohResolverOptions options(Strings endpoints, std::function<std::chrono::steady_clock::time_point()> clock = {})
    {
        CachedDohResolverOptions options;
        options.endpoints = std::move(endpoints);
        options.opener = make_https_opener({ .ca_file = m_authority->ca_file() });
        options.timeout_seconds = 2.0;
        options.clock = std::move(clock);
        return options;
    }

    CachedDohResolver resolver(Strings endpoints, std::function<std::chrono::steady_clock::time_point()> clock = {})
    {
        return CachedDohResolver(options(std::move(endpoints), std::move(clock)));
    }

    std::shared_ptr<TestCertificateAuthority> m_authority { std::make_shared<TestCertificateAuthority>() };
};

// The first lookup costs two queries, A and AAAA. At 299 s the answer still comes from the cache,
// although the records carry a TTL of 5, so the TTL does not shorten the cache time. At 299 + 2 =
// 301 s the entry has expired and two more queries bring the count to 4.
TEST_F(DohResolverOverHttps, ResolvesOverVerifiedTlsAndCachesTheAnswer)
{
    DnsJsonService first(m_authority, "/dns-query", { { "invoice.example", { { "93.184.216.34" }, { "2606:2800:220:1::1" } } } });
    // Held by shared_ptr so that the resolver's copy of the lambda and the test look at the same
    // time value.
    auto clock_now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto doh = resolver({ first.endpoint() }, [clock_now] { return *clock_now; });

    EXPECT_EQ(doh.resolve("invoice.example", 443), (Strings { "93.184.216.34", "2606:2800:220:1::1" }));
    EXPECT_EQ(first.names(), (Strings { "invoice.example/A", "invoice.example/AAAA" }));
    EXPECT_EQ(first.accept_headers(), (Strings { "application/dns-json", "application/dns-json" }));

    *clock_now += std::chrono::seconds(299);
    EXPECT_EQ(doh.resolve("invoice.example", 443), (Strings { "93.184.216.34", "2606:2800:220:1::1" }));
    EXPECT_EQ(first.queries(), 2u) << "a hit within 300 s asks nobody";
    *clock_now += std::chrono::seconds(2);
    doh.resolve("invoice.example", 443);
    EXPECT_EQ(first.queries(), 4u);
}

TEST_F(DohResolverOverHttps, PrivateAnswerEndsTheResolutionAtOnce)
{
    DnsJsonService first(m_authority, "/dns-query", { { "rebind.example", { { "93.184.216.34", "192.168.1.20" }, {} } } });
    DnsJsonService second(m_authority, "/resolve", { { "rebind.example", { { "93.184.216.34" }, {} } } });
    auto doh = resolver({ first.endpoint(), second.endpoint() });
    try {
        doh.resolve("rebind.example", 443);
        FAIL() << "a private answer was accepted";
    } catch (DohResolutionError const& error) {
        EXPECT_EQ(error.text(), "public DNS attestor returned a non-public address");
    }
    EXPECT_EQ(second.queries(), 0u);
}

// Four endpoints are tried in order and only the last delivers. The first two hold private
// addresses on purpose: had either reply been read, the resolution would have ended with a refusal
// instead of reaching the good endpoint.
TEST_F(DohResolverOverHttps, EndpointWithoutAnswerOrWithAnUntrustedCertificateIsSkipped)
{
    auto stranger = std::make_shared<TestCertificateAuthority>();
    DnsJsonService untrusted(stranger, "/dns-query", { { "x.example", { { "10.0.0.1" }, {} } } });
    DnsJsonService wrong_name(m_authority, "/dns-query", { { "x.example", { { "10.0.0.2" }, {} } } }, { "dns.other.example" });
    DnsJsonService no_answer(m_authority, "/dns-query", {});
    DnsJsonService good(m_authority, "/resolve", { { "x.example", { { "8.8.8.8" }, { "2001:4860:4860::8888" } } } });
    auto doh = resolver({ untrusted.endpoint(), wrong_name.endpoint(), no_answer.endpoint(), good.endpoint() });
    EXPECT_EQ(doh.resolve("x.example", 443), (Strings { "8.8.8.8", "2001:4860:4860::8888" }));
    EXPECT_EQ(untrusted.queries(), 0u) << "the TLS handshake must fail before any query";
    EXPECT_EQ(wrong_name.queries(), 0u);
    // Status 3 for A does not stop the AAAA query, so the endpoint sees both before it is passed
    // over.
    EXPECT_EQ(no_answer.queries(), 2u);
}

TEST_F(DohResolverOverHttps, PolicyThroughAProxyUsesTheAttestation)
{
    DnsJsonService service(m_authority, "/dns-query", { { "placeholder.example", { { "93.184.216.34" }, {} } },
                                                          { "private.example", { { "10.9.8.7" }, {} } } });
    auto doh = std::make_shared<CachedDohResolver>(options({ service.endpoint() }));
    PublicUrlPolicyOptions options;
    options.system_resolver = [](std::string const&, int) -> Strings { return { "198.18.0.7" }; };
    // The lambda shares ownership, so the resolver lives as long as the policy that calls it.
    options.public_resolver = [doh](std::string const& host, int port) { return doh->resolve(host, port); };
    options.proxy = ProxySpecification::single(std::pair<std::string, int> { "127.0.0.1", 3128 });
    options.proxy_bypass = [](std::string const&) { return false; };
    PublicUrlPolicy policy(std::move(options));

    auto validated = policy.validate("https://placeholder.example/invoice.pdf");
    EXPECT_EQ(validated.resolved_addresses, Strings { "198.18.0.7" });
    EXPECT_EQ(validated.public_addresses, Strings { "93.184.216.34" });
    EXPECT_EQ(validated.transport_mode(), "proxy");
    try {
        policy.validate("https://private.example/");
        FAIL() << "a private attestation passed";
    } catch (PublicUrlPolicyError const& error) {
        // The policy reports its own general reason; the resolver's text about a non-public
        // address does not appear here.
        EXPECT_EQ(error.reason(), "public DNS attestation unavailable");
    }
}

}
}
