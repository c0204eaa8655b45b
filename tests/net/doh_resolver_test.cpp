/*
 * Checks the caching DNS-over-HTTPS resolver without a network, by giving it a scripted opener
 * and, where time matters, a clock moved by hand. A typical test stores JSON replies under
 * complete URLs, builds a resolver over two fixed endpoints, resolves a name and compares the
 * addresses or the error text. It then looks at the list of asked URLs: an endpoint that is
 * consulted adds two entries, one for A and one for AAAA, while a cache hit adds none. The
 * resolver's callbacks point back to the script and the clock, so both must outlive it.
 */
#include "net/doh_resolver.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallywick::net {
namespace {

using Strings = std::vector<std::string>;

// Without records the "Answer" member is left out entirely, so answer(3) gives just {"Status":3}.
// The data is a Json value rather than a string so that a test can also send a number.
core::Json answer(int status, std::vector<std::pair<int, core::Json>> records = {})
{
    core::Json reply = { { "Status", status } };
    if (!records.empty()) {
        reply["Answer"] = core::Json::array();
        for (auto const& [type, data] : records)
            reply["Answer"].push_back({ { "name", "x." }, { "type", type }, { "TTL", 60 }, { "data", data } });
    }
    return reply;
}

// Answers by URL prefix ("https://one/?name=...&type=A"); a missing entry fails like a
// network error. Every asked URL is recorded.
struct ScriptedOpener {
    std::map<std::string, std::string> replies;
    Strings asked;
    std::vector<DohQuery> queries;

    // The returned function keeps a pointer to this object, so the script must stay in place while
    // a resolver uses it. Replies added later are seen by a resolver that already exists.
    DohOpener opener()
    {
        return [this](DohQuery const& query) -> std::string {
            // Recorded before the lookup, so queries that fail count as well.
            asked.push_back(query.url);
            queries.push_back(query);
            // The whole URL must match a key, including the order of the parameters and the
            // percent-encoding.
            auto it = replies.find(query.url);
            if (it == replies.end())
                throw std::runtime_error("connection refused");
            return it->second;
        };
    }
    // A second reply for the same URL replaces the first, which lets a test change the answer
    // between two lookups.
    void reply(std::string const& url, core::Json const& body) { replies[url] = body.dump(); }
};

// The templates name their parameters in different orders, so the placeholders have to be filled
// by name and not by position.
Strings endpoints() { return { "https://one/q?name={name}&type={type}", "https://two/q?type={type}&name={name}" }; }

// Builds the expected URL without encoding anything; a caller whose name needs escapes passes it
// already encoded.
std::string one(std::string const& name, char const* type) { return "https://one/q?name=" + name + "&type=" + type; }
std::string two(std::string const& name, char const* type) { return "https://two/q?type=" + std::string(type) + "&name=" + name; }

struct Clock {
    std::chrono::steady_clock::time_point now { std::chrono::steady_clock::time_point {} + std::chrono::hours(1) };
};

// The clock is read through the pointer on each call, so a later change of clock->now takes effect
// at once. Without a clock the resolver's default stays in place.
CachedDohResolver make_resolver(ScriptedOpener& script, Clock* clock = nullptr, size_t max_entries = 1024)
{
    CachedDohResolverOptions options;
    options.opener = script.opener();
    options.endpoints = endpoints();
    options.max_cache_entries = max_entries;
    if (clock)
        options.clock = [clock] { return clock->now; };
    return CachedDohResolver(std::move(options));
}

// Success is returned as "resolved N", which equals none of the expected error texts, so a lookup
// that wrongly succeeds fails the comparison. The cause is written only on failure, and other
// exception types pass through.
std::string failure_of(CachedDohResolver& resolver, std::string const& host, std::string* cause = nullptr)
{
    try {
        auto addresses = resolver.resolve(host, 443);
        return "resolved " + std::to_string(addresses.size());
    } catch (DohResolutionError const& error) {
        if (cause)
            *cause = error.cause();
        return error.text();
    }
}

TEST(CachedDohResolverTest, AsksAThenAaaaAndKeepsCanonicalAddressesInOrder)
{
    ScriptedOpener script;
    script.reply(one("invoice.example", "A"), answer(0, { { 5, "alias.example." }, { 1, "93.184.216.34" }, { 1, "93.184.216.34" } }));
    script.reply(one("invoice.example", "AAAA"), answer(0, { { 28, "2606:2800:0220:0001:0248:1893:25C8:1946" }, { 46, "sig" } }));
    auto resolver = make_resolver(script);
    EXPECT_EQ(resolver.resolve("Invoice.Example", 443), (Strings { "93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946" }));
    EXPECT_EQ(script.asked, (Strings { one("invoice.example", "A"), one("invoice.example", "AAAA") }));
    for (auto const& query : script.queries) {
        EXPECT_EQ(query.headers, (std::vector<std::pair<std::string, std::string>> { { "Accept", "application/dns-json" } }));
        // make_resolver sets no timeout, so 1.5 s is the default.
        EXPECT_DOUBLE_EQ(query.timeout_seconds, 1.5);
    }
}

TEST(CachedDohResolverTest, NameIsPercentEncodedExceptUnreservedCharacters)
{
    EXPECT_EQ(percent_encode_unreserved("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(percent_encode_unreserved("x&type=A#/?"), "x%26type%3DA%23%2F%3F");
    // Each byte is encoded by itself, so three bytes give three escapes, with capital hex digits.
    EXPECT_EQ(percent_encode_unreserved("\xe4\xbe\x8b"), "%E4%BE%8B");

    ScriptedOpener script;
    auto resolver = make_resolver(script);
    failure_of(resolver, "evil.example&type=ANY");
    ASSERT_FALSE(script.asked.empty());
    // "&" and "=" arrive as %26 and %3D, so a host name cannot add a query parameter of its own.
    // "ANY" has become "any" while the escape keeps its capital D, which shows that lower-casing
    // comes before encoding.
    EXPECT_EQ(script.asked.front(), one("evil.example%26type%3Dany", "A"));
}

// The timeout is held between 0.2 and 2.0 s, so 0.01 becomes 0.2 and 10 becomes 2.0. A cache time
// of 5 s is raised to 30 s; 600 s passes unchanged.
TEST(CachedDohResolverTest, TimeoutAndCacheTimeAreClamped)
{
    struct Case {
        double timeout, cache, expected_timeout, expected_cache;
    };
    for (auto const& c : { Case { 0.01, 5, 0.2, 30 }, Case { 10, 600, 2.0, 600 }, Case { 1.0, 30, 1.0, 30 } }) {
        CachedDohResolverOptions options;
        options.timeout_seconds = c.timeout;
        options.cache_seconds = c.cache;
        options.opener = [](DohQuery const&) -> std::string { throw std::runtime_error("offline"); };
        CachedDohResolver resolver(std::move(options));
        EXPECT_DOUBLE_EQ(resolver.timeout_seconds(), c.expected_timeout);
        EXPECT_DOUBLE_EQ(resolver.cache_seconds(), c.expected_cache);
    }
    // With no endpoints given, the resolver falls back to three built-in ones.
    EXPECT_EQ(CachedDohResolver(CachedDohResolverOptions { .opener = [](DohQuery const&) { return std::string(); } }).endpoints().size(), 3u);
}

TEST(CachedDohResolverTest, SkipsEndpointsThatFailedOrHadNoAnswer)
{
    struct Case {
        char const* name;
        std::map<std::string, core::Json> first; // replies of the first endpoint (by type)
        Strings expected;
    };
    Case const cases[] = {
        { "network failure", {}, { "8.8.8.8" } },
        { "no such name", { { "A", answer(3) }, { "AAAA", answer(3) } }, { "8.8.8.8" } },
        { "only an alias", { { "A", answer(0, { { 5, "cname.example." } }) }, { "AAAA", answer(0) } }, { "8.8.8.8" } },
        { "answers but no success status", { { "A", answer(2, { { 1, "1.1.1.1" } }) }, { "AAAA", answer(2) } }, { "8.8.8.8" } },
        { "one query failed, the other worked", { { "AAAA", answer(0, { { 28, "2606:4700:4700::1111" } }) } }, { "2606:4700:4700::1111" } },
        { "bad json", { { "A", core::Json("not json {") }, { "AAAA", core::Json::array() } }, { "8.8.8.8" } },
    };
    for (auto const& c : cases) {
        ScriptedOpener script;
        for (auto const& [type, reply] : c.first) {
            // Text is stored as it stands; going through dump() would put quotes around it and
            // turn it into valid JSON.
            if (reply.is_string())
                script.replies[one("x.example", type.c_str())] = reply.get<std::string>();
            else
                script.reply(one("x.example", type.c_str()), reply);
        }
        script.reply(two("x.example", "A"), answer(0, { { 1, "8.8.8.8" } }));
        script.reply(two("x.example", "AAAA"), answer(0));
        auto resolver = make_resolver(script);
        std::vector<std::string> got;
        try {
            got = resolver.resolve("x.example", 443);
        } catch (std::exception const& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(CachedDohResolverTest, BadAddressFromTheFirstAnsweringEndpointEndsAtOnce)
{
    struct Case {
        core::Json data;
        char const* failure;
    };
    Case const cases[] = {
        { "10.0.0.1", "public DNS attestor returned a non-public address" },
        { "::ffff:127.0.0.1", "public DNS attestor returned a non-public address" },
        { "169.254.169.254", "public DNS attestor returned a non-public address" },
        { "0x7f.0.0.1", "public DNS attestor returned an invalid address" },
        { "", "public DNS attestor returned an invalid address" },
        { 16843009, "public DNS attestor returned an invalid address" },
    };
    for (auto const& c : cases) {
        ScriptedOpener script;
        script.reply(one("x.example", "A"), answer(0, { { 1, "8.8.8.8" }, { 1, c.data } }));
        script.reply(one("x.example", "AAAA"), answer(0));
        script.reply(two("x.example", "A"), answer(0, { { 1, "8.8.4.4" } }));
        auto resolver = make_resolver(script);
        EXPECT_EQ(failure_of(resolver, "x.example"), c.failure) << c.data.dump();
        EXPECT_EQ(script.asked.size(), 2u) << "the second endpoint must not be asked";
        // A refusal is not cached: the next call asks again.
        failure_of(resolver, "x.example");
        EXPECT_EQ(script.asked.size(), 4u);
    }
}

// The first endpoint answers "no such name", and the second has no script and throws, so the
// reported cause is the second one's. Two endpoints with two types each make 4 queries, and the
// repeated call makes 8.
TEST(CachedDohResolverTest, NoEndpointDeliveringFailsWithTheLastCause)
{
    ScriptedOpener script;
    script.reply(one("x.example", "A"), answer(3));
    script.reply(one("x.example", "AAAA"), answer(3));
    auto resolver = make_resolver(script);
    std::string cause;
    EXPECT_EQ(failure_of(resolver, "x.example", &cause), "all public DNS attestors unavailable");
    EXPECT_EQ(cause, "connection refused");
    EXPECT_EQ(script.asked.size(), 4u);
    failure_of(resolver, "x.example");
    EXPECT_EQ(script.asked.size(), 8u) << "failures are never cached";
}

TEST(CachedDohResolverTest, AnswersAreCachedForTheCacheTimeOnly)
{
    ScriptedOpener script;
    script.reply(one("x.example", "A"), answer(0, { { 1, "8.8.8.8" } }));
    script.reply(one("x.example", "AAAA"), answer(0));
    Clock clock;
    auto resolver = make_resolver(script, &clock);
    EXPECT_EQ(resolver.resolve("x.example", 443), Strings { "8.8.8.8" });
    clock.now += std::chrono::seconds(299);
    // The scripted answer changes while the entry is still valid, so the returned address tells a
    // cached result from a fresh one.
    script.reply(one("x.example", "A"), answer(0, { { 1, "1.1.1.1" } }));
    // Different capitals and another port still hit the same entry.
    EXPECT_EQ(resolver.resolve("X.EXAMPLE", 80), Strings { "8.8.8.8" });
    EXPECT_EQ(script.asked.size(), 2u);
    // This makes the age exactly 300 s, which already counts as expired.
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(resolver.resolve("x.example", 443), Strings { "1.1.1.1" });
    EXPECT_EQ(script.asked.size(), 4u);
}

// With room for two entries, storing c.example drops a.example. The clock moves one second between
// lookups so that the entries have distinct ages.
TEST(CachedDohResolverTest, CacheIsBoundedByDroppingTheOldestEntry)
{
    ScriptedOpener script;
    for (char const* host : { "a.example", "b.example", "c.example" }) {
        script.reply(one(host, "A"), answer(0, { { 1, "8.8.8.8" } }));
        script.reply(one(host, "AAAA"), answer(0));
    }
    Clock clock;
    auto resolver = make_resolver(script, &clock, 2);
    resolver.resolve("a.example", 443);
    clock.now += std::chrono::seconds(1);
    resolver.resolve("b.example", 443);
    clock.now += std::chrono::seconds(1);
    resolver.resolve("c.example", 443);
    size_t before = script.asked.size();
    // The two kept names are checked first, because asking for a.example stores it again and would
    // push one of them out.
    resolver.resolve("b.example", 443);
    resolver.resolve("c.example", 443);
    EXPECT_EQ(script.asked.size(), before) << "the two newest entries stay";
    resolver.resolve("a.example", 443);
    EXPECT_EQ(script.asked.size(), before + 2) << "the oldest entry was dropped";
}

}
}
