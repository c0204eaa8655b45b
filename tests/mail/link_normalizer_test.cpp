/*
 * Tests how an invoice link from a mail becomes the URL to download: a nested link in the query is
 * taken first, then a short link is expanded, and otherwise the stripped link is kept. The early
 * tests cover the URL rules and the normalizer with a recording expander. The expansion tests walk
 * redirects through ScriptedHops and an offline policy, so hop counts, time-outs and log lines can
 * be checked without a network. The last two run the real pinned transport against TLS servers on
 * loopback. CapturedLog replaces the process-wide log sink, so it has to exist before the
 * expansion whose lines are checked.
 */
#include "mail/link_normalizer.h"

#include "core/logging.h"
#include "net/address_classifier.h"
#include "tests/support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tallywick::mail {
namespace {

using Strings = std::vector<std::string>;

TEST(NestedDownloadLink, TakesTheFirstHttpPdfurlDecodedInTwoSteps)
{
    struct Case {
        char const* name;
        char const* url;
        // Holds nullopt when the URL must yield no nested link.
        std::optional<std::string> nested;
    };
    // A doubly encoded colon shows the two steps: %253A becomes %3A when the query is parsed and a
    // colon in the second decoding. Only the first step turns a plus into a blank, so %2B becomes
    // a plus there and stays one, and %252B reaches the same plus one step later. In the row with
    // three parameters the first value is no URL and is skipped, and the second wins over the
    // third although its name is written in another case.
    Case const cases[] {
        { "percent-encoded once", "https://fp.baiwang.com/view?pdfurl=https%3A%2F%2Fdl.baiwang.com%2Ff.pdf%3Fa%3D1%26b%3D2",
            "https://dl.baiwang.com/f.pdf?a=1&b=2" },
        { "encoded twice, name in capitals", "https://x.example/v?id=1&PDFURL=https%253A%252F%252Fdl.example%252Fa.pdf",
            "https://dl.example/a.pdf" },
        { "a plus is a blank in the first step", "https://x.example/v?pdfurl=https://dl.example/a+b.pdf",
            "https://dl.example/a b.pdf" },
        { "an encoded plus survives", "https://x.example/v?pdfurl=https%3A%2F%2Fdl.example%2Fa%2Bb.pdf",
            "https://dl.example/a+b.pdf" },
        { "a doubly encoded plus is not a blank in the second step", "https://x.example/v?pdfurl=https%3A%2F%2Fdl.example%2Fa%252Bb.pdf",
            "https://dl.example/a+b.pdf" },
        { "first qualifying parameter wins", "https://x.example/v?pdfurl=not-a-url&pdfUrl=http://b.example/x.pdf&pdfurl=https://c.example/",
            "http://b.example/x.pdf" },
        { "value is stripped", "https://x.example/v?pdfurl=%20https://a.example/x.pdf%20", "https://a.example/x.pdf" },
        { "other schemes are ignored", "https://x.example/v?pdfurl=ftp://a.example/x.pdf", std::nullopt },
        { "a URL needs a host", "https://x.example/v?pdfurl=https:///x.pdf", std::nullopt },
        { "only in the query", "https://x.example/v#pdfurl=https://a.example/x.pdf", std::nullopt },
        { "no query", "https://x.example/pdfurl/https://a.example", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nested_download_link(c.url), c.nested);
    }
}

TEST(InvoiceLookingUrl, NeedsHttpAndAnInvoiceToken)
{
    struct Case {
        char const* url;
        bool invoice;
    };
    // Tokens match in any letter case, but only behind an http or https scheme. The last row shows
    // that the word invoice in a file name is not a token.
    Case const cases[] {
        { "https://a.example/x?fphm=123", true },
        { "HTTP://A.EXAMPLE/DownSignInvoice", true },
        { "https://a.example/x?jflx=pdf", true },
        { "https://a.example/x?Sign=abc", true },
        { "https://a.example/v?pdfurl=zzz", true },
        { "ftp://a.example/x?fphm=123", false },
        { "a.example/x?fphm=123", false },
        { "https://a.example/invoice.pdf", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(looks_like_invoice_url(c.url), c.invoice);
    }
}

TEST(BwjfShortLink, IsTwoSegmentsBeginningWithU)
{
    struct Case {
        char const* url;
        bool short_link;
    };
    // Empty path segments are skipped and a trailing slash or query does not count, so a doubled
    // slash still gives two segments. Host and first segment match in any letter case. In the last
    // row the familiar name is only user information, and the real host follows the @.
    Case const cases[] {
        { "https://fp.bwjf.cn/u/AbC123", true },
        { "https://FP.BWJF.CN/U/abc", true },
        { "https://fp.bwjf.cn//u//abc/", true },
        { "http://fp.bwjf.cn/u/abc?x=1", true },
        { "https://fp.bwjf.cn/u", false },
        { "https://fp.bwjf.cn/u/a/b", false },
        { "https://fp.bwjf.cn/x/abc", false },
        { "https://fp.bwjf.cn/downSignInvoice?fphm=1", false },
        { "https://www.bwjf.cn/u/abc", false },
        { "https://fp.bwjf.cn@evil.example/u/abc", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_bwjf_short_link(c.url), c.short_link);
    }
}

// An expander that records what it was asked and answers from a table.
class RecordingExpander : public LinkExpander {
public:
    std::string expand(std::string_view url) override
    {
        // Recording comes before the answer is built, so the first call returns fphm=1. Each
        // further call gets a new number, which lets a test tell a remembered answer from a second
        // expansion.
        asked.emplace_back(url);
        return "https://fp.bwjf.cn/downSignInvoice?fphm=" + std::to_string(asked.size());
    }
    Strings asked;
};

TEST(LinkNormalization, NestedLinkFirstThenShortLinkThenTheStrippedLink)
{
    // One expander serves all the calls below, so its record is cumulative and the order of the
    // checks matters.
    RecordingExpander expander;
    EXPECT_EQ(normalize_invoice_link_candidate(" https://x.example/v?pdfurl=https%3A%2F%2Fdl.example%2Fa.pdf ", expander),
        "https://dl.example/a.pdf");
    // A short link that also nests a download link needs no network.
    EXPECT_EQ(normalize_invoice_link_candidate("https://fp.bwjf.cn/u/abc?pdfurl=https://dl.example/b.pdf", expander),
        "https://dl.example/b.pdf");
    // Both calls so far were settled by the nested link, so nothing may have been asked yet.
    EXPECT_TRUE(expander.asked.empty());
    EXPECT_EQ(normalize_invoice_link_candidate("\thttps://fp.bwjf.cn/u/abc\n", expander),
        "https://fp.bwjf.cn/downSignInvoice?fphm=1");
    // The expander receives the link without the tab and line break around it.
    EXPECT_EQ(expander.asked, (Strings { "https://fp.bwjf.cn/u/abc" }));
    EXPECT_EQ(normalize_invoice_link_candidate("  https://example.com/a  ", expander), "https://example.com/a");
}

TEST(LinkNormalization, SchemeRelativeLinksAreReadAsHttps)
{
    // Shared by all rows: only the short-link row reaches it, which is why that row expects
    // fphm=1.
    RecordingExpander expander;
    struct Case {
        char const* href;
        // A link with two leading slashes and a host gets the https scheme before the other rules
        // run. Three slashes leave the host empty, so that link stays as written, as does a plain
        // relative path.
        char const* expected;
    } const cases[] = {
        { "//dl.example/a.pdf", "https://dl.example/a.pdf" },
        { " //x.example/v?pdfurl=https%3A%2F%2Fdl.example%2Fc.pdf", "https://dl.example/c.pdf" },
        { "//fp.bwjf.cn/u/abc", "https://fp.bwjf.cn/downSignInvoice?fphm=1" }, // the host rule sees it
        { "///local/path", "///local/path" },
        { "/relative/path", "/relative/path" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_invoice_link_candidate(c.href, expander), c.expected) << c.href;
    EXPECT_EQ(expander.asked, (Strings { "https://fp.bwjf.cn/u/abc" }));
    // The class that serves a whole run must read scheme-relative links in the same way as the
    // free function.
    LinkNormalizer normalizer(expander);
    EXPECT_EQ(normalizer.normalize("//dl.example/b.pdf"), "https://dl.example/b.pdf");
}

TEST(LinkNormalization, IdenticalShortLinksOfARunAreExpandedOnce)
{
    RecordingExpander expander;
    LinkNormalizer normalizer(expander);
    Strings results;
    // The second link differs from the first only in its blanks and the fourth repeats it, so five
    // inputs should cost two expansions.
    for (char const* href : { "https://fp.bwjf.cn/u/abc", " https://fp.bwjf.cn/u/abc ", "https://fp.bwjf.cn/u/def",
             "https://fp.bwjf.cn/u/abc", "https://example.com/x" })
        results.push_back(normalizer.normalize(href));
    EXPECT_EQ(expander.asked, (Strings { "https://fp.bwjf.cn/u/abc", "https://fp.bwjf.cn/u/def" }));
    // The fourth result is fphm=1 again. A fresh expansion would have answered with fphm=3.
    EXPECT_EQ(results,
        (Strings { "https://fp.bwjf.cn/downSignInvoice?fphm=1", "https://fp.bwjf.cn/downSignInvoice?fphm=1",
            "https://fp.bwjf.cn/downSignInvoice?fphm=2", "https://fp.bwjf.cn/downSignInvoice?fphm=1", "https://example.com/x" }));
}

TEST(LinkNormalization, DistinctShortLinksPastTheRunsLimitAreKeptAsWritten)
{
    RecordingExpander expander;
    // The second argument limits how many distinct short links this normalizer may expand.
    LinkNormalizer normalizer(expander, 2);
    Strings results;
    for (char const* href : { "https://fp.bwjf.cn/u/abc", "https://fp.bwjf.cn/u/def", "https://fp.bwjf.cn/u/ghi",
             "https://fp.bwjf.cn/u/abc" })
        results.push_back(normalizer.normalize(href));
    // The third distinct link costs no request; links already expanded still resolve.
    EXPECT_EQ(expander.asked, (Strings { "https://fp.bwjf.cn/u/abc", "https://fp.bwjf.cn/u/def" }));
    // The third link comes back unexpanded, while the repeat of the first still gets its
    // remembered answer after the limit is reached.
    EXPECT_EQ(results, (Strings { "https://fp.bwjf.cn/downSignInvoice?fphm=1", "https://fp.bwjf.cn/downSignInvoice?fphm=2",
                           "https://fp.bwjf.cn/u/ghi", "https://fp.bwjf.cn/downSignInvoice?fphm=1" }));
}

// ---- Expansion against a scripted hop sender -----------------------------------------

// Answers each requested URL from a script; records every hop with its options.
struct ScriptedHops {
    struct Hop {
        std::string url;
        net::PinnedRequestOptions options;
        // Kept only to compare which session each hop used; the tests never follow the pointer.
        net::HttpSession* session;
    };
    // Keyed by the full URL of the hop, so a Location that is resolved wrongly finds no answer and
    // shows up as a connection error.
    std::map<std::string, RedirectAnswer> answers;
    std::vector<Hop> hops;
    // Optional; runs after a hop is recorded and before it is answered, which lets a test move a
    // fake clock during the request.
    std::function<void()> on_hop;

    RedirectHopSender sender()
    {
        // The returned function holds a pointer to this object, so the script must outlive the
        // expander and must not be moved once sender() has been called.
        return [this](net::HttpSession& session, net::ValidatedPublicUrl const& target,
                   net::PinnedRequestOptions const& options) {
            // Recording comes before the lookup, so a hop that fails still counts as one that was
            // sent.
            hops.push_back({ target.url, options, &session });
            if (on_hop)
                on_hop();
            auto it = answers.find(target.url);
            // A URL without a script entry behaves like a server that cannot be reached.
            if (it == answers.end())
                throw net::PinnedHttpConnectionError();
            return it->second;
        };
    }

    Strings urls() const
    {
        Strings out;
        for (auto const& hop : hops)
            out.push_back(hop.url);
        return out;
    }
};

// Every name resolves to one public address; nothing is ever contacted.
std::shared_ptr<net::PublicUrlPolicy const> offline_policy()
{
    net::PublicUrlPolicyOptions options;
    auto resolve = [](std::string const&, int) { return Strings { "110.242.68.66" }; };
    // Both resolvers need the stub, since otherwise a lookup through the other one could leave the
    // test process.
    options.system_resolver = resolve;
    options.public_resolver = resolve;
    options.proxy = net::ProxySpecification::none();
    return std::make_shared<net::PublicUrlPolicy const>(std::move(options));
}

// Collects log lines for the lifetime of the object. The sink is global and refers to this object,
// so keep one instance at a time; the destructor must remove the sink before the members go away.
class CapturedLog {
public:
    CapturedLog()
    {
        core::set_log_sink([this](core::LogLevel, std::string const& line) {
            // The lock lets lines be logged from a thread other than the one that reads them.
            std::lock_guard lock(m_lock);
            m_lines.push_back(line);
        });
    }
    ~CapturedLog() { core::set_log_sink(nullptr); }
    // Returns a copy, so the caller can look at the lines while logging goes on.
    Strings lines() const
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    Strings m_lines;
};

// The last path segment doubles as the token that the redaction check expects to be missing from
// the log.
std::string const short_link = "https://fp.bwjf.cn/u/AbC123";

TEST(ShortLinkExpansion, FollowsRedirectsWithHeadersOnlyGets)
{
    ScriptedHops script;
    script.answers[short_link] = { 302, "https://fp.bwjf.cn/r/2" };
    // The Location is relative and padded with blanks, so the next hop is found only if it is
    // stripped and resolved against the current URL.
    script.answers["https://fp.bwjf.cn/r/2"] = { 301, " /downSignInvoice?fphm=24112000000012345678&sign=ab " };
    script.answers["https://fp.bwjf.cn/downSignInvoice?fphm=24112000000012345678&sign=ab"] = { 200, "" };
    BwjfShortLinkExpander expander({ .policy = offline_policy(), .send_hop = script.sender() });

    EXPECT_EQ(expander.expand(" " + short_link + " "), "https://fp.bwjf.cn/downSignInvoice?fphm=24112000000012345678&sign=ab");
    // Two redirects and the final answer make three hops.
    ASSERT_EQ(script.hops.size(), 3u);
    for (auto const& hop : script.hops) {
        EXPECT_EQ(hop.options.method, "GET");
        EXPECT_EQ(hop.options.headers.get("User-Agent"), SHORT_LINK_USER_AGENT);
        EXPECT_DOUBLE_EQ(hop.options.timeout_seconds, 5.0);
        EXPECT_EQ(hop.options.max_response_bytes, 65536);
        // A hop needs only the status and the Location, so the body is left unread.
        EXPECT_FALSE(hop.options.read_body);
        EXPECT_EQ(hop.session, script.hops.front().session); // one session per expansion
    }
}

TEST(ShortLinkExpansion, FinalLocationGivesNestedLinkInvoiceUrlOrNothing)
{
    struct Case {
        char const* name;
        // Pairs of a requested URL and its scripted answer; they are copied into the script of
        // each case.
        std::vector<std::pair<std::string, RedirectAnswer>> answers;
        std::string expected;
    };
    // Where the walk ends decides the result: a nested link in the final URL wins, a final URL
    // with an invoice token comes next, and anything else gives back the short link. A redirect
    // needs both a redirect status and a Location that is not blank. The last row passes through
    // 307, 308 and 303 and ends at a 404, whose status does not matter because its URL carries the
    // sign token.
    std::vector<Case> const cases {
        { "nested download link in the final location",
            { { short_link, { 302, "https://fp.bwjf.cn/view?pdfurl=https%3A%2F%2Fdl.bwjf.cn%2Fa.pdf" } },
                { "https://fp.bwjf.cn/view?pdfurl=https%3A%2F%2Fdl.bwjf.cn%2Fa.pdf", { 200, "" } } },
            "https://dl.bwjf.cn/a.pdf" },
        { "final location is no invoice URL", { { short_link, { 302, "https://www.bwjf.cn/" } }, { "https://www.bwjf.cn/", { 200, "" } } },
            short_link },
        { "no redirect at all", { { short_link, { 200, "" } } }, short_link },
        { "a redirect status without a location ends the walk", { { short_link, { 302, "  " } } }, short_link },
        { "a location on a non-redirect status is not followed",
            { { short_link, { 200, "https://fp.bwjf.cn/downSignInvoice?fphm=1" } } }, short_link },
        { "every redirect status counts",
            { { short_link, { 307, "https://fp.bwjf.cn/a" } }, { "https://fp.bwjf.cn/a", { 308, "https://fp.bwjf.cn/b" } },
                { "https://fp.bwjf.cn/b", { 303, "https://fp.bwjf.cn/c?sign=1" } }, { "https://fp.bwjf.cn/c?sign=1", { 404, "" } } },
            "https://fp.bwjf.cn/c?sign=1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHops script;
        for (auto const& [url, answer] : c.answers)
            script.answers[url] = answer;
        BwjfShortLinkExpander expander({ .policy = offline_policy(), .send_hop = script.sender() });
        EXPECT_EQ(expander.expand(short_link), c.expected);
    }
}

TEST(ShortLinkExpansion, FiveRedirectsAreFollowedAndASixthAbandonsTheLink)
{
    // Scripts a chain of the given length: the short link leads to hop1, hop1 to hop2 and so on,
    // and the last URL answers 200. It returns the script before sender() is called, so no
    // function points at the local object.
    auto chain = [](int redirects) {
        ScriptedHops script;
        std::string current = short_link;
        for (int i = 1; i <= redirects; ++i) {
            std::string next = "https://fp.bwjf.cn/hop" + std::to_string(i) + "?sign=" + std::to_string(i);
            script.answers[current] = { 302, next };
            current = next;
        }
        script.answers[current] = { 200, "" };
        return script;
    };

    ScriptedHops five = chain(5);
    BwjfShortLinkExpander expander_five({ .policy = offline_policy(), .send_hop = five.sender() });
    EXPECT_EQ(expander_five.expand(short_link), "https://fp.bwjf.cn/hop5?sign=5");
    // Five redirects take six requests: the short link and hop1 to hop5.
    EXPECT_EQ(five.hops.size(), 6u);

    // Created after the first expansion, so the single line expected below belongs to the chain of
    // six.
    CapturedLog log;
    ScriptedHops six = chain(6);
    BwjfShortLinkExpander expander_six({ .policy = offline_policy(), .send_hop = six.sender() });
    // The link comes back unchanged even though hop5 already looks like an invoice URL; an
    // abandoned walk gives no partial result.
    EXPECT_EQ(expander_six.expand(short_link), short_link);
    EXPECT_EQ(six.hops.size(), 6u); // the sixth redirect is never requested
    Strings lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The log keeps the host and the error name but replaces the path, because the path is what
    // identifies the invoice.
    EXPECT_NE(lines[0].find("WARNING - Failed to expand bwjf shortlink https://fp.bwjf.cn/<redacted> (TooManyRedirects)"),
        std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("AbC123"), std::string::npos);
}

TEST(ShortLinkExpansion, RefusalsAndNetworkErrorsKeepTheLink)
{
    struct Case {
        char const* name;
        std::string link;
        std::vector<std::pair<std::string, RedirectAnswer>> answers;
        // The name that the warning puts in parentheses.
        char const* error_type;
        size_t hops;
    };
    // The policy checks a target before it is sent. A refused redirect therefore leaves only the
    // first hop, and a refused short link leaves none. The connection failure counts one hop
    // because the script records before it throws. The loopback target carries a sign token, so it
    // is the policy and not the invoice rule that turns it down.
    std::vector<Case> const cases {
        { "redirect to a loopback address", short_link, { { short_link, { 302, "http://127.0.0.1/admin?sign=1" } } },
            "PublicUrlPolicyError", 1 },
        { "redirect to a file URL", short_link, { { short_link, { 302, "file:///etc/passwd" } } }, "PublicUrlPolicyError", 1 },
        { "short link with user information", "https://me@fp.bwjf.cn/u/abc", {}, "PublicUrlPolicyError", 0 },
        { "connection failure", short_link, {}, "PinnedHttpConnectionError", 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case starts empty, so the count of one line holds for each row by
        // itself.
        CapturedLog log;
        ScriptedHops script;
        for (auto const& [url, answer] : c.answers)
            script.answers[url] = answer;
        BwjfShortLinkExpander expander({ .policy = offline_policy(), .send_hop = script.sender() });
        EXPECT_EQ(expander.expand(c.link), c.link);
        EXPECT_EQ(script.hops.size(), c.hops);
        Strings lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string("(") + c.error_type + ")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("https://fp.bwjf.cn/<redacted>"), std::string::npos) << lines[0];
    }
}

TEST(ShortLinkExpansion, AWallClockDeadlineBoundsTheWholeWalk)
{
    // Each hop takes four seconds of a fake clock; the walk has twelve.
    auto now = std::chrono::steady_clock::time_point {};
    ScriptedHops script;
    // Time passes only inside a hop, so the time-outs below are exact and the test does not wait.
    script.on_hop = [&] { now += std::chrono::seconds(4); };
    std::string current = short_link;
    // Five redirects stay within the redirect limit, so only the deadline can end this walk.
    for (int i = 1; i <= 5; ++i) {
        std::string next = "https://fp.bwjf.cn/slow" + std::to_string(i) + "?sign=1";
        script.answers[current] = { 302, next };
        current = next;
    }
    CapturedLog log;
    BwjfShortLinkExpander expander({ .policy = offline_policy(), .send_hop = script.sender(),
        .deadline = std::chrono::seconds(12), .clock = [&] { return now; } });
    EXPECT_EQ(expander.expand(short_link), short_link);
    std::vector<double> timeouts;
    for (auto const& hop : script.hops)
        timeouts.push_back(hop.options.timeout_seconds);
    // Each hop gets the smaller of 5 seconds and the time left. With 12 and then 8 seconds left
    // that is 5, with 4 left it is 4, and with none left the fourth hop is never sent.
    EXPECT_EQ(timeouts, (std::vector<double> { 5.0, 5.0, 4.0 }));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("(ShortLinkDeadlineExceeded)"), std::string::npos);
}

// ---- Expansion through the real pinned transport to a loopback platform -------------

struct LoopbackIsPublic : net::AddressClassifier {
    bool is_public_unicast(net::IpAddress const& address) const override
    {
        // The top byte of the address is compared, so the whole 127 block passes, and any other
        // address still goes through the regular classifier.
        if (address.is_v4() && (address.v4_value() >> 24) == 127)
            return true;
        return net::is_public_unicast(address);
    }
};

TEST(ShortLinkExpansion, ThroughThePinnedTransportOverVerifiedTls)
{
    using test_support::LoopbackHttpServer;
    // The certificate carries the name in the link, not the loopback address, so verification
    // succeeds only if the transport checks the original host name.
    LoopbackHttpServer server({ .https = true, .certificate_names = { "fp.bwjf.cn" } });
    // Atomic because the handler that counts runs outside the test's own thread.
    std::atomic<int> final_requests { 0 };
    server.get("/u/AbC123", [](httplib::Request const&, httplib::Response& response) {
        response.status = 302;
        // A relative Location has to keep the server's port as well as its host when it is
        // resolved.
        response.set_header("Location", "/r/2");
    });
    server.get("/r/2", [&](httplib::Request const& request, httplib::Response& response) {
        response.status = 303;
        // Puts the first 11 characters of the received User-Agent, "Mozilla/5.0", into the sign
        // value, so the final URL proves which agent was really sent.
        response.set_header("Location",
            "https://fp.bwjf.cn:" + std::to_string(server.port()) + "/downSignInvoice?fphm=24112000000012345678&sign="
                + request.get_header_value("User-Agent").substr(0, 11));
    });
    server.get("/downSignInvoice", [&](httplib::Request const&, httplib::Response& response) {
        ++final_requests;
        // One mebibyte is sixteen times the 65536-byte response limit, so a client that read the
        // body would run into that limit.
        response.set_content(std::string(1 << 20, 'x'), "application/pdf"); // never read
    });
    server.start();

    auto classifier = std::make_shared<LoopbackIsPublic>();
    net::PublicUrlPolicyOptions policy_options;
    auto resolve = [](std::string const& host, int) {
        // Any other name throws, so a lookup for an unexpected host fails the expansion and does
        // not pass unnoticed.
        if (host != "fp.bwjf.cn")
            throw std::runtime_error("unexpected host " + host);
        return Strings { "127.0.0.1" };
    };
    policy_options.system_resolver = resolve;
    policy_options.public_resolver = resolve;
    policy_options.proxy = net::ProxySpecification::none();
    // The test server does not listen on the usual https port, so the policy has to be told about
    // this host and port. The port is read here after start().
    policy_options.allowed_host_ports = { { "fp.bwjf.cn", server.port() } };
    policy_options.address_classifier = classifier;
    // The transport takes the same classifier as the policy, so both accept loopback, and the
    // server's own authority file lets the certificate verify.
    auto transport = std::make_shared<net::PinnedHttpTransport>(
        net::PinnedHttpTransportOptions { .ca_file = server.ca_file().string(), .address_classifier = classifier });

    BwjfShortLinkExpander expander({ .policy = std::make_shared<net::PublicUrlPolicy const>(std::move(policy_options)),
        .send_hop = BwjfShortLinkExpander::transport_hop_sender(transport) });
    std::string link = "https://fp.bwjf.cn:" + std::to_string(server.port()) + "/u/AbC123";
    EXPECT_EQ(expander.expand(link),
        "https://fp.bwjf.cn:" + std::to_string(server.port()) + "/downSignInvoice?fphm=24112000000012345678&sign=Mozilla/5.0");
    // One request per hop, with the final URL requested once.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(final_requests.load(), 1);
}

// A TLS server on loopback that begins a redirect answer and then sends its header
// one byte every 50 ms, fast enough for any idle timeout, until the client hangs up or
// the server's own generous bound runs out.
class TricklingTlsServer {
public:
    // Loads a certificate for the given name, listens on loopback and then starts the thread that
    // serves one connection. A failed setup step throws, so a constructed server is already
    // listening.
    TricklingTlsServer(test_support::TestCertificateAuthority& authority, std::string const& name,
        std::chrono::seconds give_up)
        : m_give_up(give_up)
    {
        auto certificate = authority.issue({ name });
        m_context = SSL_CTX_new(TLS_server_method());
        if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, certificate.certificate_file.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(m_context, certificate.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("TLS context");
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the system picks a free one; getsockname() then writes the
        // chosen port back into this structure.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 4) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen");
        m_port = ntohs(address.sin_port);
        // Started last because serve() uses the context and the listener set up above.
        m_thread = std::thread([this] { serve(); });
    }

    ~TricklingTlsServer()
    {
        // serve() looks at this flag while it waits for a client and while it trickles. The join
        // has to come before the listener is closed and the context freed, since the thread still
        // uses both.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }

    int port() const { return m_port; }

    // Waits until the one connection is over; true when the client ended it.
    bool client_hung_up()
    {
        // The join also makes it valid to read m_hung_up without a lock, as the writing thread has
        // ended. The destructor then finds nothing left to join.
        if (m_thread.joinable())
            m_thread.join();
        return m_hung_up;
    }

private:
    void serve()
    {
        // A write after the client hung up raises SIGPIPE in this thread: keep it
        // pending here, so the write fails instead of ending the test binary.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // One bound covers both the wait for a client and the trickling.
        auto const until = std::chrono::steady_clock::now() + m_give_up;
        pollfd listening { m_listener, POLLIN, 0 };
        // Polls in steps of 50 ms so that a stop request or the time bound is noticed even if no
        // client ever connects.
        while (!m_stop && ::poll(&listening, 1, 50) == 0) {
            if (std::chrono::steady_clock::now() >= until)
                return;
        }
        if (m_stop)
            return;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        SSL* ssl = SSL_new(m_context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the request head; a client that leaves earlier
            // ends the loop.
            while (request.find("\r\n\r\n") == std::string::npos) {
                int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            // The X-Slow line is never finished, so the response head never completes, although
            // the status and the Location have already arrived.
            std::string head = "HTTP/1.1 302 Found\r\nLocation: /next?sign=1\r\nX-Slow: ";
            SSL_write(ssl, head.data(), static_cast<int>(head.size()));
            while (!m_stop && std::chrono::steady_clock::now() < until) {
                // A failed write is the first of two signs that the client has gone.
                if (SSL_write(ssl, "a", 1) <= 0) {
                    m_hung_up = true;
                    break;
                }
                pollfd connection { fd, POLLIN, 0 };
                // This wait sets the pace of one byte per 50 ms and watches for the client closing
                // at the same time.
                if (::poll(&connection, 1, 50) > 0) {
                    // The client sends nothing more: readable means it closed.
                    m_hung_up = SSL_read(ssl, buffer, sizeof buffer) <= 0;
                    if (m_hung_up)
                        break;
                }
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    std::chrono::seconds m_give_up;
    SSL_CTX* m_context { nullptr };
    int m_listener { -1 };
    int m_port { 0 };
    // Set by the test's thread and read by the serving thread, hence atomic.
    std::atomic<bool> m_stop { false };
    // Written only by the serving thread and read after it has been joined, so a plain bool is
    // enough.
    bool m_hung_up { false };
    std::thread m_thread;
};

TEST(ShortLinkExpansion, AHeaderTricklingServerIsCutOffAtTheDeadline)
{
    test_support::TestCertificateAuthority authority;
    // The server's own bound lies between the expansion's deadline and the hop
    // time-out: only the deadline can end the exchange before the server does.
    TricklingTlsServer server(authority, "fp.bwjf.cn", std::chrono::seconds(30));

    auto classifier = std::make_shared<LoopbackIsPublic>();
    net::PublicUrlPolicyOptions policy_options;
    auto resolve = [](std::string const&, int) { return Strings { "127.0.0.1" }; };
    policy_options.system_resolver = resolve;
    policy_options.public_resolver = resolve;
    policy_options.proxy = net::ProxySpecification::none();
    policy_options.allowed_host_ports = { { "fp.bwjf.cn", server.port() } };
    policy_options.address_classifier = classifier;
    auto transport = std::make_shared<net::PinnedHttpTransport>(
        net::PinnedHttpTransportOptions { .ca_file = authority.ca_file().string(), .address_classifier = classifier });
    // The three bounds are 2 seconds for the expansion, 30 for the server and 60 for the hop. If
    // the client hangs up before the server gives up, the deadline must have reached into the
    // running request, as the hop's own time-out comes far too late.
    BwjfShortLinkExpander expander({ .policy = std::make_shared<net::PublicUrlPolicy const>(std::move(policy_options)),
        .send_hop = BwjfShortLinkExpander::transport_hop_sender(transport), .hop_timeout_seconds = 60.0,
        .deadline = std::chrono::seconds(2) });

    CapturedLog log;
    std::string link = "https://fp.bwjf.cn:" + std::to_string(server.port()) + "/u/AbC123";
    EXPECT_EQ(expander.expand(link), link);
    // Waits for the serving thread, so it must come after the expansion; before it, the server
    // would simply wait out its 30 seconds without a client.
    EXPECT_TRUE(server.client_hung_up());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("Failed to expand bwjf shortlink"), std::string::npos) << log.lines()[0];
}

}
}
