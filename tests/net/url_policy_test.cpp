#include "net/address_classifier.h"
#include "net/ip_address.h"
#include "net/pinned_http_transport.h"
#include "net/public_url_policy.h"
#include "net/url_check_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallywick::net {
namespace {

using Strings = std::vector<std::string>;

// Addresses as the registries define them, with each block probed at both edges and
// just outside.
TEST(AddressClassifierTest, SpecialPurposeBlocksAtTheirEdges)
{
    struct Case {
        char const* address;
        bool is_public;
    };
    Case const cases[] = {
        { "1.1.1.1", true }, { "8.8.8.8", true }, { "223.255.255.255", true },
        { "0.0.0.0", false }, { "0.255.255.255", false }, { "1.0.0.0", true },
        { "9.255.255.255", true }, { "10.0.0.0", false }, { "10.255.255.255", false }, { "11.0.0.0", true },
        { "100.63.255.255", true }, { "100.64.0.0", false }, { "100.127.255.255", false }, { "100.128.0.0", true },
        { "126.255.255.255", true }, { "127.0.0.0", false }, { "127.255.255.255", false }, { "128.0.0.0", true },
        { "169.253.255.255", true }, { "169.254.0.0", false }, { "169.254.255.255", false }, { "169.255.0.0", true },
        { "172.15.255.255", true }, { "172.16.0.0", false }, { "172.31.255.255", false }, { "172.32.0.0", true },
        { "191.255.255.255", true }, { "192.0.0.0", false }, { "192.0.0.8", false }, { "192.0.0.9", true },
        { "192.0.0.10", true }, { "192.0.0.11", false }, { "192.0.0.170", false }, { "192.0.0.171", false },
        { "192.0.0.255", false }, { "192.0.1.0", true },
        { "192.0.2.0", false }, { "192.0.2.255", false }, { "192.0.3.0", true },
        { "192.31.196.0", true }, { "192.52.193.255", true }, { "192.175.48.1", true },
        { "192.88.98.255", true }, { "192.88.99.0", false }, { "192.88.99.255", false }, { "192.88.100.0", true },
        { "192.167.255.255", true }, { "192.168.0.0", false }, { "192.168.255.255", false }, { "192.169.0.0", true },
        { "198.17.255.255", true }, { "198.18.0.0", false }, { "198.19.255.255", false }, { "198.20.0.0", true },
        { "198.51.99.255", true }, { "198.51.100.0", false }, { "198.51.100.255", false }, { "198.51.101.0", true },
        { "203.0.112.255", true }, { "203.0.113.0", false }, { "203.0.113.255", false }, { "203.0.114.0", true },
        { "224.0.0.0", false }, { "239.255.255.255", false }, { "240.0.0.0", false },
        { "255.255.255.254", false }, { "255.255.255.255", false },

        { "2606:4700:4700::1111", true }, { "2404:6800:4008:c01::64", true },
        { "::", false }, { "::1", false },
        { "::2", false }, { "::8.8.8.8", false }, { "::10.0.0.1", false },
        { "::ffff:8.8.8.8", true }, { "::ffff:127.0.0.1", false }, { "::ffff:10.0.0.1", false },
        { "::ffff:192.168.0.1", false }, { "::ffff:0.0.0.0", false }, { "::ffff:255.255.255.255", false },
        { "::fffe:808:808", false }, { "::1:0:0:0", false },
        { "64:ff9b::808:808", true }, { "64:ff9b::7f00:1", false }, { "64:ff9b::a00:1", false },
        { "64:ff9b::c0a8:1", false }, { "64:ff9b::1:808:808", false },
        { "64:ff9b:1::", false }, { "64:ff9b:1::808:808", false }, { "64:ff9b:1:ffff:ffff:ffff:ffff:ffff", false },
        { "100::", false }, { "100::ffff:ffff:ffff:ffff", false }, { "100:0:0:1::", false },
        { "100:0:0:1:ffff:ffff:ffff:ffff", false }, { "100:0:0:2::", false },
        { "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false }, { "2000::", true },
        // Teredo: server 1.1.1.1, client 8.8.8.8 (stored inverted); either one private is refused.
        { "2001:0:101:101::f7f7:f7f7", true }, { "2001:0:a00:1::f7f7:f7f7", false },
        { "2001:0:101:101::80ff:fffe", false }, { "2001::", false },
        { "2001:1::1", true }, { "2001:1::2", true }, { "2001:1::3", true }, { "2001:1::4", false },
        { "2001:2::", false }, { "2001:2:0:ffff:ffff:ffff:ffff:ffff", false }, { "2001:2:1::", false },
        { "2001:3::", true }, { "2001:3:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001:4:112::", true }, { "2001:4:112:ffff:ffff:ffff:ffff:ffff", true }, { "2001:4:113::", false },
        { "2001:10::", false }, { "2001:1f:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2001:20::", true }, { "2001:2f:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001:30::", true }, { "2001:3f:ffff:ffff:ffff:ffff:ffff:ffff", true }, { "2001:40::", false },
        { "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false }, { "2001:200::", true },
        { "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true }, { "2001:db8::", false },
        { "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false }, { "2001:db9::", true },
        { "2002:808:808::", true }, { "2002:a00:1::", false }, { "2002:7f00:1::", false },
        { "2002:c0a8:1::1", false }, { "2002::", false }, { "2003::", true },
        { "2620:4f:8000::", true }, { "2620:4f:8000:ffff:ffff:ffff:ffff:ffff", true },
        { "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true }, { "3fff::", false },
        { "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false }, { "3fff:1000::", true },
        { "4000::", false }, { "5f00::", false },
        { "fc00::", false }, { "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "fe80::", false }, { "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false }, { "fec0::", false },
        { "ff00::", false }, { "ff02::1", false }, { "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
    };
    IanaAddressClassifier classifier;
    for (auto const& c : cases) {
        auto address = IpAddress::parse(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(classifier.is_public_unicast(*address), c.is_public) << c.address;
        EXPECT_EQ(default_address_classifier()->is_public_unicast(*address), c.is_public) << c.address;
    }
}

TEST(IpAddressTest, CanonicalTextsAndStrictParsing)
{
    std::pair<char const*, char const*> const canonical[] = {
        { "2001:DB8:0:0:0:0:0:1", "2001:db8::1" },
        { "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1" },
        { "2001:0:0:1:0:0:0:1", "2001:0:0:1::1" },
        { "2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0" },
        { "0:0:0:0:0:0:0:0", "::" },
        { "1:0:0:0:0:0:0:0", "1::" },
        { "0:0:0:0:0:0:0:1", "::1" },
        { "::ffff:7f00:1", "::ffff:127.0.0.1" },
        { "0:0:0:0:0:FFFF:0808:0808", "::ffff:8.8.8.8" },
        { "::1.2.3.4", "::102:304" },
        { "fe80::1%eth0", "fe80::1" },
        { "192.168.000.1%x", nullptr },
        { "8.8.8.8", "8.8.8.8" },
    };
    for (auto const& [input, expected] : canonical) {
        auto text = canonical_address_text(input);
        if (expected)
            EXPECT_EQ(text, std::optional<std::string>(expected)) << input;
        else
            EXPECT_FALSE(text) << input;
    }
    for (char const* invalid : { "01.2.3.4", "1.2.3", "0x7f.0.0.1", "256.1.1.1", "1.2.3.4 ", "2130706433",
             "::ffff:1.2.3", "[::1]", "", "1.2.3.4.5", "localhost", "1:2:3:4:5:6:7:8:9" }) {
        EXPECT_FALSE(IpAddress::parse(invalid)) << invalid;
    }
}

// A resolver with a fixed answer per host; unknown hosts fail like a failed lookup.
struct FakeAnswer {
    Strings addresses;
    bool fails { false };
};

Resolver fake_resolver(std::map<std::string, FakeAnswer> answers, std::vector<std::string>* asked = nullptr)
{
    return [answers = std::move(answers), asked](std::string const& host, int) -> Strings {
        if (asked)
            asked->push_back(host);
        auto it = answers.find(host);
        if (it == answers.end() || it->second.fails)
            throw std::runtime_error("no such host");
        return it->second.addresses;
    };
}

std::map<std::string, FakeAnswer> system_answers()
{
    return {
        { "public.example", { { "93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946" } } },
        { "dup.example", { { "93.184.216.34", "93.184.216.34", "0:0:0:0:0:ffff:5db8:d822" } } },
        { "mixed.example", { { "93.184.216.34", "10.0.0.5" } } },
        { "private.example", { { "192.168.1.1" } } },
        { "mapped.example", { { "::ffff:127.0.0.1" } } },
        { "empty.example", { {} } },
        { "broken.example", { {}, true } },
        { "garbage.example", { { "93.184.216.34", "not-an-address" } } },
        { "zoned.example", { { "fe80::1%eth0" } } },
        { "port.example", { { "93.184.216.34" } } },
        { "xn--fsqu00a.xn--0zwm56d", { { "93.184.216.34" } } },
        { "placeholder.example", { { "198.18.0.5" } } },
    };
}

PublicUrlPolicy direct_policy(std::vector<std::string>* asked = nullptr)
{
    PublicUrlPolicyOptions options;
    options.system_resolver = fake_resolver(system_answers(), asked);
    options.public_resolver = [](std::string const&, int) -> Strings { throw std::runtime_error("must not be asked"); };
    options.proxy = ProxySpecification::none();
    options.allowed_host_ports = { { "PORT.example.", 8443 } };
    return PublicUrlPolicy(std::move(options));
}

std::string rejection(PublicUrlPolicy const& policy, std::string_view url)
{
    try {
        auto result = policy.validate(url);
        return "accepted as " + result.url;
    } catch (PublicUrlPolicyError const& error) {
        return error.reason();
    }
}

TEST(PublicUrlPolicyTest, RefusesWithTheReasonThatFits)
{
    using namespace std::string_view_literals;
    struct Case {
        std::string_view url;
        char const* reason;
    };
    Case const cases[] = {
        { "ftp://public.example/file", "scheme must be http or https" },
        { "file:///etc/passwd", "scheme must be http or https" },
        { "javascript:alert(1)", "scheme must be http or https" },
        { "mailto:someone@public.example", "scheme must be http or https" },
        { "data:text/html,hello", "scheme must be http or https" },
        { "public.example/path", "scheme must be http or https" },
        { "//public.example/path", "scheme must be http or https" },
        { "", "scheme must be http or https" },
        { "   ", "scheme must be http or https" },
        { "ftp://a b/", "scheme must be http or https" },

        { "http://user:secret@public.example/", "credentials are not allowed" },
        { "https://user@public.example/", "credentials are not allowed" },
        { "http://:@public.example/", "credentials are not allowed" },
        { "http://@public.example/", "credentials are not allowed" },
        { "http://public.example:80@127.0.0.1/", "credentials are not allowed" },
        { "http://public.example\\@127.0.0.1/", "credentials are not allowed" },
        { "http://localhost@public.example/", "credentials are not allowed" },
        // User information is refused before the host is looked at.
        { "http://a@/", "credentials are not allowed" },
        { "http://user@a b/", "credentials are not allowed" },
        { "http://user:pw@:80/", "credentials are not allowed" },

        { "http://", "hostname is required" },
        { "http://:80/", "hostname is required" },
        { "https://?q=1", "hostname is required" },
        // Without "//" right after the scheme there is no authority and so no host,
        // whatever a lenient parser would make of the slashes.
        { "http:public.example/", "hostname is required" },
        { "http:/public.example/", "hostname is required" },
        { "http:///public.example/", "hostname is required" },
        { "http:////8.8.8.8/", "hostname is required" },
        { "http:\\\\public.example/", "hostname is required" },
        { "http:/\\public.example/", "hostname is required" },
        { "https:8.8.8.8", "hostname is required" },

        { "http://x..example/", "hostname is invalid" },
        { "http://./", "hostname is invalid" },
        { "http://a b/", "hostname is invalid" },
        { "http://[v1.x]/", "hostname is invalid" },
        { "http://[::1/", "hostname is invalid" },
        { "http://public.example/a\x01" "b", "URL could not be parsed" },
        // A NUL would end the text early for the C parser: the rest must not vanish.
        { "http://public.example\0.evil/"sv, "URL could not be parsed" },
        { "http://8.8.8.8\0@127.0.0.1/"sv, "URL could not be parsed" },
        { "http://public.example/a\0b"sv, "URL could not be parsed" },
        // Numeric spellings that resolvers and browsers read as addresses.
        { "http://0x7f.1/", "hostname is invalid" },
        { "http://2130706433/", "hostname is invalid" },
        { "http://0177.0.0.1/", "hostname is invalid" },
        { "http://127.1/", "hostname is invalid" },
        { "http://0300.0250.0.1/", "hostname is invalid" },
        { "http://0x7f000001./", "hostname is invalid" },
        { "http://4294967296/", "hostname is invalid" },
        { "http://1.2.3.4.5/", "hostname is invalid" },
        { "http://1.2.3.09/", "hostname is invalid" },
        { "http://foo.0x10/", "hostname is invalid" },
        { "http://invoice.123/", "hostname is invalid" },
        { "http://16843009/", "hostname is invalid" },
        { "http://%31%32%37.0.0.1/", "hostname is invalid" },
        { "http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "hostname is invalid" }, // fullwidth digits

        { "http://localhost/", "localhost is not allowed" },
        { "http://LOCALHOST./", "localhost is not allowed" },
        { "http://localhost:99999/", "localhost is not allowed" },
        { "http://api.localhost/", "localhost is not allowed" },
        { "http://\xef\xbc\xac\xef\xbc\xaf\xef\xbc\xa3\xef\xbc\xa1\xef\xbc\xac\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
            "localhost is not allowed" }, // fullwidth "ＬＯＣＡＬhost"

        { "http://public.example:99999/", "port is invalid" },
        { "http://public.example:8o/", "port is invalid" },
        { "http://public.example:-1/", "port is invalid" },
        { "http://public.example:8080/", "port is not allowed" },
        { "http://public.example:0/", "port is not allowed" },
        { "https://public.example:80/", "port is not allowed" },
        { "http://public.example:443/", "port is not allowed" },
        { "http://port.example:8443/", "port is not allowed" },
        { "https://port.example:8444/", "port is not allowed" },

        { "http://127.0.0.1/", "literal destination is not globally routable" },
        { "http://127.0.0.1:80/", "literal destination is not globally routable" },
        { "http://[::1]/", "literal destination is not globally routable" },
        { "http://[::1.2.3.4]/", "literal destination is not globally routable" },
        { "http://[::8.8.8.8]/", "literal destination is not globally routable" },
        { "http://10.1.2.3/", "literal destination is not globally routable" },
        { "http://0.0.0.0/", "literal destination is not globally routable" },
        { "http://169.254.169.254/latest/meta-data", "literal destination is not globally routable" },
        { "http://100.64.0.1/", "literal destination is not globally routable" },
        { "http://192.0.2.1/", "literal destination is not globally routable" },
        { "http://198.18.0.1/", "literal destination is not globally routable" },
        { "http://224.0.0.1/", "literal destination is not globally routable" },
        { "http://255.255.255.255/", "literal destination is not globally routable" },
        { "http://[::ffff:192.168.0.1]/", "literal destination is not globally routable" },
        { "http://[0:0:0:0:0:ffff:7f00:1]/", "literal destination is not globally routable" },
        { "http://[::127.0.0.1]/", "literal destination is not globally routable" },
        { "http://[64:ff9b::7f00:1]/", "literal destination is not globally routable" },
        { "http://[2002:7f00:1::]/", "literal destination is not globally routable" },
        { "http://[fc00::1]/", "literal destination is not globally routable" },
        { "http://[fe80::1]/", "literal destination is not globally routable" },
        { "http://[ff02::1]/", "literal destination is not globally routable" },
        { "http://[2001:db8::1]/", "literal destination is not globally routable" },
        { "http://[::]/", "literal destination is not globally routable" },
        { "http://[fe80::1%25eth0]/", "literal destination is not globally routable" },
        { "http://[2606:4700:4700::1111%25eth0]/", "literal destination is not globally routable" },
        { "http://1.1.1.1%25eth0/", "literal destination is not globally routable" },
        { "http://127.0.0.1%25/", "literal destination is not globally routable" },
        { "http://0x7f.1%25lo/", "hostname is invalid" },

        { "http://mixed.example/", "destination is not globally routable" },
        { "http://private.example/", "destination is not globally routable" },
        { "http://mapped.example/", "destination is not globally routable" },
        { "http://zoned.example/", "destination is not globally routable" },
        { "http://placeholder.example/", "destination is not globally routable" },
        { "http://empty.example/", "hostname did not resolve" },
        { "http://broken.example/", "hostname resolution failed" },
        { "http://unknown.example/", "hostname resolution failed" },
        { "http://garbage.example/", "DNS returned an invalid address" },
    };
    auto policy = direct_policy();
    for (auto const& c : cases)
        EXPECT_EQ(rejection(policy, c.url), c.reason) << c.url;
}

TEST(PublicUrlPolicyTest, AcceptedUrlsAreRebuiltFromTheirCanonicalParts)
{
    struct Case {
        char const* input;
        char const* url;
        char const* host;
        int port;
        Strings resolved;
    };
    Strings const both = { "93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946" };
    Case const cases[] = {
        { "HTTP://Public.Example:80/a/b?x=1&y=%20#frag", "http://public.example:80/a/b?x=1&y=%20", "public.example", 80, both },
        { "https://public.example", "https://public.example/", "public.example", 443, both },
        { "  https://public.example:443  ", "https://public.example:443/", "public.example", 443, both },
        { "http://public.example./?", "http://public.example/", "public.example", 80, both },
        { "http://public.example/a/../b/./c", "http://public.example/a/../b/./c", "public.example", 80, both },
        { "http://public.example/p\tat\nh", "http://public.example/path", "public.example", 80, both },
        { "https://port.example:8443/x", "https://port.example:8443/x", "port.example", 8443, { "93.184.216.34" } },
        { "http://dup.example/", "http://dup.example/", "dup.example", 80, { "93.184.216.34", "::ffff:93.184.216.34" } },
        { "http://1.2.3.4", "http://1.2.3.4/", "1.2.3.4", 80, { "1.2.3.4" } },
        { "http://1.2.3.4./x", "http://1.2.3.4/x", "1.2.3.4", 80, { "1.2.3.4" } },
        { "https://[2606:4700:4700:0:0:0:0:1111]:443/x", "https://[2606:4700:4700::1111]:443/x",
            "2606:4700:4700::1111", 443, { "2606:4700:4700::1111" } },
        { "http://[::FFFF:8.8.8.8]/", "http://[::ffff:8.8.8.8]/", "::ffff:8.8.8.8", 80, { "::ffff:8.8.8.8" } },
        { "http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/\xe8\xb7\xaf?\xe5\x90\x8d=1",
            "http://xn--fsqu00a.xn--0zwm56d/\xe8\xb7\xaf?\xe5\x90\x8d=1", "xn--fsqu00a.xn--0zwm56d", 80, { "93.184.216.34" } },
    };
    auto policy = direct_policy();
    for (auto const& c : cases) {
        ValidatedPublicUrl result;
        try {
            result = policy.validate(c.input);
        } catch (PublicUrlPolicyError const& error) {
            ADD_FAILURE() << c.input << ": " << error.text();
            continue;
        }
        EXPECT_EQ(result.url, c.url) << c.input;
        EXPECT_EQ(result.host, c.host) << c.input;
        EXPECT_EQ(result.port, c.port) << c.input;
        EXPECT_EQ(result.resolved_addresses, c.resolved) << c.input;
        EXPECT_EQ(result.public_addresses, c.resolved) << c.input;
        EXPECT_FALSE(result.proxy_endpoint) << c.input;
        EXPECT_EQ(result.transport_mode(), "direct");
    }
}

TEST(PublicUrlPolicyTest, AddressLiteralsAreNeverLookedUp)
{
    std::vector<std::string> asked;
    auto policy = direct_policy(&asked);
    policy.validate("http://1.2.3.4/");
    EXPECT_EQ(rejection(policy, "http://0x7f.1/"), "hostname is invalid");
    EXPECT_EQ(rejection(policy, "http://[::1]/"), "literal destination is not globally routable");
    EXPECT_TRUE(asked.empty());
    policy.validate("http://public.example/");
    EXPECT_EQ(asked, Strings { "public.example" });
}

TEST(PublicUrlPolicyTest, PerCallExceptionsAllowOneNonDefaultPort)
{
    auto policy = direct_policy();
    auto result = policy.validate("http://public.example:8080/legacy", { { "HTTP", "Public.Example.", 8080 } });
    EXPECT_EQ(result.url, "http://public.example:8080/legacy");
    EXPECT_EQ(result.port, 8080);
    std::string refused;
    try {
        policy.validate("https://public.example:8080/legacy", { { "http", "public.example", 8080 } });
    } catch (PublicUrlPolicyError const& error) {
        refused = error.reason();
    }
    EXPECT_EQ(refused, "port is not allowed");
}

TEST(PublicUrlPolicyTest, RefusalMessageCarriesOnlyTheLogSafeUrl)
{
    auto policy = direct_policy();
    try {
        policy.validate("http://user:secret@localhost:8080/token?sig=abc");
        FAIL() << "accepted";
    } catch (PublicUrlPolicyError const& error) {
        EXPECT_EQ(error.reason(), "credentials are not allowed");
        EXPECT_EQ(error.safe_url(), "http://localhost:8080/<redacted>");
        EXPECT_EQ(error.text(), "URL_POLICY_REJECTED: credentials are not allowed; url=http://localhost:8080/<redacted>");
        EXPECT_STREQ(error.what(), error.text().c_str());
        EXPECT_EQ(error.type_name(), "PublicUrlPolicyError");
    }
}

TEST(PublicUrlPolicyTest, SanitizeKeepsOnlySchemeHostAndNamedPort)
{
    std::pair<char const*, char const*> const cases[] = {
        { "https://User:pw@Example.COM:8443/path?q=1#f", "https://example.com:8443/<redacted>" },
        { "http://example.com/secret/token?sig=1", "http://example.com/<redacted>" },
        { "http://example.com:80/x", "http://example.com:80/<redacted>" },
        { "ftp://files.example/x", "ftp://files.example/<redacted>" },
        { "http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080/<redacted>" },
        { "http://example.com:99999/x", "http://example.com/<redacted>" },
        { "http://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/p", "http://xn--fsqu00a.xn--0zwm56d/<redacted>" },
        { "example.com/path", "<invalid-url>" },
        { "", "<invalid-url>" },
        { "http://", "<invalid-url>" },
        { "https://x..com/", "<invalid-url>" },
        { "mailto:someone@example.com", "<invalid-url>" },
    };
    for (auto const& [input, expected] : cases)
        EXPECT_EQ(PublicUrlPolicy::sanitize(input), expected) << input;
}

TEST(PublicUrlPolicyTest, RedirectsResolveAgainstTheCurrentUrlAndAreValidatedAgain)
{
    auto policy = direct_policy();
    auto current = policy.validate("http://public.example/a/b?x=1");
    using namespace std::string_view_literals;
    std::pair<std::string_view, char const*> const cases[] = {
        { "../c", "http://public.example/c" },
        { "d?y=2", "http://public.example/a/d?y=2" },
        { "?q=1", "http://public.example/a/b?q=1" },
        { "/x/./y/../z#frag", "http://public.example/x/z" },
        { "", "http://public.example/a/b?x=1" },
        { "https://port.example:8443/", "https://port.example:8443/" },
        { "//dup.example/p", "http://dup.example/p" },
        { "//mixed.example/", "destination is not globally routable" },
        { "http://127.0.0.1/admin", "literal destination is not globally routable" },
        { "http://0x7f.1/", "hostname is invalid" },
        { "//16843009/", "hostname is invalid" },
        { "https://public.example:8080/", "port is not allowed" },
        { "//user@public.example/", "credentials are not allowed" },
        { "javascript:alert(1)", "scheme must be http or https" },
        { "ftp://public.example/", "scheme must be http or https" },
        { "http://localhost/", "localhost is not allowed" },
        // A reference with its own scheme stands alone (RFC 3986): no "//", no host.
        { "http:/8.8.8.8/", "hostname is required" },
        { "http:8.8.8.8", "hostname is required" },
        { "https:///8.8.8.8/", "hostname is required" },
        { "/x\0//127.0.0.1/"sv, "URL could not be parsed" },
        { "http://8.8.8.8/\0@127.0.0.1"sv, "URL could not be parsed" },
    };
    for (auto const& [location, expected] : cases) {
        std::string outcome;
        try {
            outcome = policy.resolve_redirect(current, location).url;
        } catch (PublicUrlPolicyError const& error) {
            outcome = error.reason();
        }
        EXPECT_EQ(outcome, expected) << location;
    }
}

// A proxy on loopback, a system resolver that gives placeholder answers and a public
// resolver standing in for DNS over HTTPS.
PublicUrlPolicy proxy_policy(ProxyBypassChecker bypass = {}, std::vector<std::string>* attested = nullptr)
{
    PublicUrlPolicyOptions options;
    options.system_resolver = fake_resolver(system_answers());
    options.public_resolver = fake_resolver({
        { "placeholder.example", { { "93.184.216.34", "93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946" } } },
        { "nodns.example", { { "8.8.8.8" } } },
        { "private-doh.example", { { "8.8.8.8", "10.0.0.1" } } },
        { "mapped-doh.example", { { "::ffff:192.168.0.1" } } },
        { "empty-doh.example", { {} } },
        { "bad-doh.example", { { "8.8.8.8.8" } } },
        { "public.example", { { "93.184.216.34" } } },
    }, attested);
    options.proxy = ProxySpecification::single(std::string("http://127.0.0.1:3128"));
    options.proxy_bypass = std::move(bypass);
    return PublicUrlPolicy(std::move(options));
}

TEST(PublicUrlPolicyTest, ThroughAProxyTheAttestedAddressesDecide)
{
    auto policy = proxy_policy([](std::string const&) { return false; });
    auto placeholder = policy.validate("https://placeholder.example/doc.pdf");
    EXPECT_EQ(placeholder.resolved_addresses, Strings { "198.18.0.5" });
    EXPECT_EQ(placeholder.public_addresses, (Strings { "93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946" }));
    ASSERT_TRUE(placeholder.proxy_endpoint);
    EXPECT_EQ(*placeholder.proxy_endpoint, (ProxyEndpoint { "127.0.0.1", 3128, { "127.0.0.1" }, "http" }));
    EXPECT_EQ(placeholder.transport_mode(), "proxy");

    auto unresolved = policy.validate("http://nodns.example/");
    EXPECT_TRUE(unresolved.resolved_addresses.empty());
    EXPECT_EQ(unresolved.public_addresses, Strings { "8.8.8.8" });

    auto literal = policy.validate("http://1.2.3.4/");
    EXPECT_EQ(literal.public_addresses, Strings { "1.2.3.4" });
    EXPECT_TRUE(literal.proxy_endpoint);

    std::pair<char const*, char const*> const refused[] = {
        { "http://private-doh.example/", "public DNS attestation returned a non-public address" },
        { "http://mapped-doh.example/", "public DNS attestation returned a non-public address" },
        { "http://empty-doh.example/", "hostname did not resolve" },
        { "http://down.example/", "public DNS attestation unavailable" },
        { "http://bad-doh.example/", "DNS returned an invalid address" },
        { "http://10.0.0.1/", "literal destination is not globally routable" },
        { "http://localhost/", "localhost is not allowed" },
    };
    for (auto const& [url, reason] : refused)
        EXPECT_EQ(rejection(policy, url), reason) << url;
}

TEST(PublicUrlPolicyTest, BypassedOrFailingBypassCheckGoesDirectWithTheStricterChecks)
{
    std::vector<std::string> attested;
    auto bypassing = proxy_policy([](std::string const& host) { return host == "placeholder.example" || host == "public.example"; }, &attested);
    EXPECT_EQ(rejection(bypassing, "http://placeholder.example/"), "destination is not globally routable");
    auto direct = bypassing.validate("http://public.example/");
    EXPECT_FALSE(direct.proxy_endpoint);
    EXPECT_EQ(direct.public_addresses, direct.resolved_addresses);
    EXPECT_TRUE(attested.empty());

    auto failing = proxy_policy([](std::string const&) -> bool { throw std::runtime_error("broken bypass list"); });
    EXPECT_EQ(rejection(failing, "http://placeholder.example/"), "destination is not globally routable");
    EXPECT_FALSE(failing.validate("http://public.example/").proxy_endpoint);
}

TEST(PublicUrlPolicyTest, ProxyValuesAreParsedOnConstruction)
{
    auto proxy_resolver = fake_resolver({
        { "proxy.corp", { { "10.1.1.1", "10.1.1.1", "0:0:0:0:0:0:0:1", "junk" } } },
        { "nowhere.corp", { {} } },
    });
    auto endpoints_of = [&](ProxySpecification spec) {
        PublicUrlPolicyOptions options;
        options.proxy = std::move(spec);
        options.proxy_resolver = proxy_resolver;
        options.system_resolver = fake_resolver({});
        return PublicUrlPolicy(std::move(options)).proxy_endpoints();
    };
    using Endpoints = std::map<std::string, ProxyEndpoint>;

    EXPECT_EQ(endpoints_of(ProxySpecification::single(std::string("Proxy.Corp:8080"))),
        (Endpoints { { "http", { "proxy.corp", 8080, { "10.1.1.1", "::1" }, "http" } },
            { "https", { "proxy.corp", 8080, { "10.1.1.1", "::1" }, "http" } } }));
    EXPECT_EQ(endpoints_of(ProxySpecification::per_scheme({ { "https", std::string("https://PROXY.corp") } })),
        (Endpoints { { "https", { "proxy.corp", 443, { "10.1.1.1", "::1" }, "https" } } }));
    EXPECT_EQ(endpoints_of(ProxySpecification::per_scheme({ { "http", std::pair<std::string, int> { "192.168.1.9", 3128 } } })),
        (Endpoints { { "http", { "192.168.1.9", 3128, { "192.168.1.9" }, "http" } } }));
    EXPECT_EQ(endpoints_of(ProxySpecification::single(std::string("http://[::1]:3128"))).at("http"),
        (ProxyEndpoint { "::1", 3128, { "::1" }, "http" }));
    EXPECT_EQ(endpoints_of(ProxySpecification::single(std::string("http://127.0.0.1"))).at("https").port, 80);

    for (ProxyValue none : { ProxyValue(std::string("")), ProxyValue(std::string("socks5://proxy.corp:1080")),
             ProxyValue(std::pair<std::string, int> { "proxy.corp", 0 }), ProxyValue(std::pair<std::string, int> { "proxy.corp", 65536 }),
             ProxyValue(std::pair<std::string, int> { "", 3128 }), ProxyValue(std::string("nowhere.corp:3128")),
             ProxyValue(std::string("http://:3128")) }) {
        EXPECT_TRUE(endpoints_of(ProxySpecification::single(none)).empty());
    }
    EXPECT_TRUE(endpoints_of(ProxySpecification::none()).empty());
    EXPECT_THROW(endpoints_of(ProxySpecification::single(std::string("http://proxy.corp:abc"))), std::exception);
    EXPECT_THROW(endpoints_of(ProxySpecification::single(std::string("unresolvable.corp:3128"))), std::exception);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    void set(char const* name, char const* value)
    {
        remember(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void remember(char const* name)
    {
        if (m_saved.contains(name))
            return;
        char const* old = std::getenv(name);
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(PublicUrlPolicyTest, AutomaticProxyComesFromTheEnvironment)
{
    ScopedEnvironment env;
    env.set("http_proxy", "http://127.0.0.1:3128");
    env.set("HTTP_PROXY", "http://127.0.0.1:9999");
    env.set("https_proxy", "");
    env.set("HTTPS_PROXY", "http://127.0.0.1:8888");
    env.set("no_proxy", " .Intranet.example, direct.example ,,");
    env.set("NO_PROXY", "*");

    EXPECT_EQ(environment_proxies(), (std::map<std::string, std::string> { { "http", "http://127.0.0.1:3128" } }));
    std::pair<char const*, bool> const bypass[] = {
        { "intranet.example", true }, { "a.intranet.example", true }, { "direct.example", true },
        { "www.direct.example", true }, { "notdirect.example", false }, { "example", false }, { "public.example", false },
    };
    for (auto const& [host, expected] : bypass)
        EXPECT_EQ(environment_proxy_bypass(host), expected) << host;

    PublicUrlPolicyOptions options;
    options.system_resolver = fake_resolver(system_answers());
    options.public_resolver = fake_resolver({ { "public.example", { { "8.8.4.4" } } }, { "direct.example.public.example", { { "8.8.4.4" } } } });
    PublicUrlPolicy policy(std::move(options));
    ASSERT_EQ(policy.proxy_endpoints().size(), 1u);
    auto through = policy.validate("http://public.example/");
    EXPECT_EQ(through.transport_mode(), "proxy");
    EXPECT_EQ(through.public_addresses, Strings { "8.8.4.4" });
    EXPECT_EQ(policy.validate("https://public.example/").transport_mode(), "direct");
    EXPECT_EQ(policy.validate("http://direct.example.public.example/").transport_mode(), "proxy");

    env.set("no_proxy", nullptr);
    EXPECT_TRUE(environment_proxy_bypass("anything.example"));
    env.set("NO_PROXY", nullptr);
    EXPECT_FALSE(environment_proxy_bypass("anything.example"));
}

TEST(PublicUrlPolicyTest, PeersAreCheckedAgainstTheConnectionMode)
{
    auto direct = direct_policy();
    auto target = direct.validate("http://public.example/");
    auto proxied_policy = proxy_policy([](std::string const&) { return false; });
    auto proxied = proxied_policy.validate("http://placeholder.example/");

    struct Case {
        core::Json peer;
        bool through_proxy;
        char const* outcome;
    };
    Case const cases[] = {
        { { { "ipAddress", "93.184.216.34" }, { "port", 80 } }, false, "93.184.216.34" },
        { { { "address", "2606:2800:0220:1::1" }, { "port", 443 } }, false, "2606:2800:220:1::1" },
        { core::Json::array({ "::ffff:8.8.8.8", 80 }), false, "::ffff:8.8.8.8" },
        { "8.8.8.8", false, "8.8.8.8" },
        { { { "ipAddress", "" }, { "address", "8.8.4.4" } }, false, "8.8.4.4" },
        { "10.0.0.1", false, "direct connected peer is not globally routable" },
        { core::Json::array({ "127.0.0.1", 3128 }), false, "direct connected peer is not globally routable" },
        { "fe80::1%eth0", false, "direct connected peer is not globally routable" },
        { "not an address", false, "DNS returned an invalid address" },
        { { { "port", 80 } }, false, "DNS returned an invalid address" },
        { core::Json::array({ "127.0.0.1", 3128 }), true, "127.0.0.1" },
        { { { "ipAddress", "127.0.0.1" }, { "port", "3128" } }, true, "127.0.0.1" },
        { core::Json::array({ "127.0.0.1", 3129 }), true, "connected peer is not the configured proxy endpoint" },
        // 2^32 + 3128 and friends are no ports, not the proxy's port in disguise.
        { core::Json::array({ "127.0.0.1", 4294970424LL }), true, "connected peer is not the configured proxy endpoint" },
        { core::Json::array({ "127.0.0.1", -4294964168LL }), true, "connected peer is not the configured proxy endpoint" },
        { core::Json::array({ "127.0.0.1", 4294970424.0 }), true, "connected peer is not the configured proxy endpoint" },
        { core::Json::array({ "127.0.0.1", 1e300 }), true, "connected peer is not the configured proxy endpoint" },
        { core::Json::array({ "127.0.0.1", 3128.0 }), true, "127.0.0.1" },
        { "127.0.0.1", true, "connected peer is not the configured proxy endpoint" },
        { core::Json::array({ "93.184.216.34", 80 }), true, "connected peer is not the configured proxy endpoint" },
    };
    for (auto const& c : cases) {
        std::string outcome;
        try {
            outcome = c.through_proxy ? proxied_policy.verify_peer_address(c.peer, proxied) : direct.verify_peer_address(c.peer, target);
        } catch (PublicUrlPolicyError const& error) {
            outcome = error.reason();
        }
        EXPECT_EQ(outcome, c.outcome) << c.peer.dump();
    }

    auto unattested = proxied;
    unattested.public_addresses.clear();
    EXPECT_THROW(
        {
            try {
                proxied_policy.verify_peer_address(core::Json::array({ "127.0.0.1", 3128 }), unattested);
            } catch (PublicUrlPolicyError const& error) {
                EXPECT_EQ(error.reason(), "public DNS attestation is missing");
                throw;
            }
        },
        PublicUrlPolicyError);

    for (core::Json const& missing : { core::Json(), core::Json::object(), core::Json(""), core::Json::array(),
             core::Json { { "ipAddress", "" }, { "port", 0 } }, core::Json { { "ipAddress", nullptr }, { "address", "" } },
             core::Json::array({ nullptr, 443 }) }) {
        try {
            direct.verify_browser_peer(missing, target);
            ADD_FAILURE() << missing.dump();
        } catch (PublicUrlPolicyError const& error) {
            EXPECT_EQ(error.reason(), "browser connected peer could not be verified");
        }
    }
    EXPECT_EQ(direct.verify_browser_peer({ { "ipAddress", "8.8.8.8" }, { "port", 443 } }, target), "8.8.8.8");
}

TEST(PublicUrlPolicyTest, ResponsePeerComesFromTheTransportRecord)
{
    auto policy = direct_policy();
    auto target = policy.validate("http://public.example/");
    PinnedHttpResponse response;
    try {
        policy.verify_response_peer(response, target);
        ADD_FAILURE() << "a response without a peer passed";
    } catch (PublicUrlPolicyError const& error) {
        EXPECT_EQ(error.reason(), "connected peer could not be verified");
    }
    response.peer = { "93.184.216.34", 80 };
    EXPECT_EQ(policy.verify_response_peer(response, target), "93.184.216.34");
    response.peer = { "192.168.0.10", 80 };
    EXPECT_THROW(policy.verify_response_peer(response, target), PublicUrlPolicyError);

    PublicUrlPolicyOptions options;
    options.proxy = ProxySpecification::none();
    options.peer_getter = [](PinnedHttpResponse const&) { return ConnectedPeer { "1.1.1.1", 443 }; };
    EXPECT_EQ(PublicUrlPolicy(std::move(options)).verify_response_peer(response, target), "1.1.1.1");
}

TEST(PublicUrlPolicyTest, InjectedClassifierIsTheOnlyWayToReachLoopback)
{
    struct LoopbackToo : AddressClassifier {
        bool is_public_unicast(IpAddress const& address) const override
        {
            return (address.is_v4() && (address.v4_value() >> 24) == 127) || net::is_public_unicast(address);
        }
    };
    PublicUrlPolicyOptions options;
    options.proxy = ProxySpecification::none();
    options.system_resolver = fake_resolver({ { "invoice.test", { { "127.0.0.1" } } } });
    options.address_classifier = std::make_shared<LoopbackToo>();
    PublicUrlPolicy seamed(std::move(options));
    EXPECT_EQ(seamed.validate("http://invoice.test/x").public_addresses, Strings { "127.0.0.1" });
    EXPECT_EQ(rejection(seamed, "http://localhost/"), "localhost is not allowed");
    EXPECT_EQ(rejection(seamed, "http://10.0.0.1/"), "literal destination is not globally routable");

    PublicUrlPolicyOptions plain;
    plain.proxy = ProxySpecification::none();
    plain.system_resolver = fake_resolver({ { "invoice.test", { { "127.0.0.1" } } } });
    EXPECT_EQ(rejection(PublicUrlPolicy(std::move(plain)), "http://invoice.test/x"), "destination is not globally routable");
}

TEST(UrlCheckCommandTest, PrintsOneJsonObjectPerUrl)
{
    std::ostringstream out, err;
    std::vector<std::string> urls { "http://public.example:80/a?b#c", "http://127.0.0.1/", "ftp://x/" };
    int code = check_url_command_with(urls, out, err, [] { return std::make_unique<PublicUrlPolicy>(direct_policy()); });
    EXPECT_EQ(code, 0);
    std::istringstream lines(out.str());
    std::vector<core::Json> parsed;
    for (std::string line; std::getline(lines, line);)
        parsed.push_back(core::parse_json(line));
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0].dump(),
        R"({"url":"http://public.example:80/a?b","host":"public.example","port":80,)"
        R"("resolved_addresses":["93.184.216.34","2606:2800:220:1:248:1893:25c8:1946"],)"
        R"("public_addresses":["93.184.216.34","2606:2800:220:1:248:1893:25c8:1946"],"transport_mode":"direct"})");
    EXPECT_EQ(parsed[1], (core::Json { { "error", "URL_POLICY_REJECTED: literal destination is not globally routable; url=http://127.0.0.1/<redacted>" } }));
    EXPECT_EQ(parsed[2], (core::Json { { "error", "URL_POLICY_REJECTED: scheme must be http or https; url=ftp://x/<redacted>" } }));
    EXPECT_TRUE(err.str().empty());
}

TEST(UrlCheckCommandTest, MissingUrlsAndBrokenPolicyAreReportedOnStandardError)
{
    {
        // No URL is "wrong arguments": tallywick-cli's table then prints the usage
        // (tests/app/cli_commands_test.cpp).
        std::ostringstream out, err;
        bool policy_made = false;
        EXPECT_EQ(check_url_command_with({}, out, err,
                      [&] {
                          policy_made = true;
                          return std::make_unique<PublicUrlPolicy>(direct_policy());
                      }),
            2);
        EXPECT_FALSE(policy_made);
        EXPECT_TRUE(out.str().empty());
    }
    std::ostringstream out, err;
    std::vector<std::string> urls { "http://1.1.1.1/" };
    EXPECT_EQ(check_url_command_with(urls, out, err,
                  []() -> std::unique_ptr<PublicUrlPolicy> { throw core::InvalidArgument("proxy port is not a valid number"); }),
        1);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find("proxy port is not a valid number"), std::string::npos);
}

}
}
