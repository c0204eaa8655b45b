#include "net/base64.h"
#include "net/browser_page.h"
#include "net/redirect_rules.h"

#include <gtest/gtest.h>

namespace tallywick::net {
namespace {

TEST(RedirectRulesTest, MethodByStatus)
{
    struct Case {
        char const* method;
        int status;
        char const* next;
    };
    Case const cases[] = {
        { "POST", 301, "GET" }, { "PUT", 301, "PUT" }, { "HEAD", 301, "HEAD" },
        { "POST", 302, "GET" }, { "PUT", 302, "GET" }, { "HEAD", 302, "HEAD" },
        { "POST", 303, "GET" }, { "DELETE", 303, "GET" }, { "HEAD", 303, "HEAD" },
        { "POST", 307, "POST" }, { "PUT", 308, "PUT" }, { "GET", 307, "GET" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(redirect_method(c.method, c.status), c.next) << c.method << " " << c.status;
}

TEST(RedirectRulesTest, OnlyRedirectStatusesWithALocationRedirect)
{
    HttpHeaders with { { "location", "/next" } };
    HttpHeaders empty { { "Location", "" } };
    for (int status : { 301, 302, 303, 307, 308 }) {
        EXPECT_EQ(redirect_location(status, with), "/next") << status;
        EXPECT_FALSE(redirect_location(status, empty)) << status;
        EXPECT_FALSE(redirect_location(status, {})) << status;
    }
    for (int status : { 200, 300, 304, 305, 306, 309 })
        EXPECT_FALSE(redirect_location(status, with)) << status;
}

TEST(RedirectRulesTest, HeadersDroppedByCrossingAndByTurningIntoGet)
{
    HttpHeaders previous { { "Authorization", "a" }, { "cookie", "c" }, { "Proxy-Authorization", "p" },
        { "Content-Type", "t" }, { "Content-Length", "1" }, { "Content-Encoding", "gzip" }, { "Content-Language", "zh" },
        { "Content-Location", "/x" }, { "Transfer-Encoding", "chunked" }, { "X-Kept", "k" } };
    EXPECT_EQ(redirect_headers(previous, false, false), previous);
    auto crossed = redirect_headers(previous, true, false);
    EXPECT_FALSE(crossed.contains("Authorization") || crossed.contains("Cookie") || crossed.contains("Proxy-Authorization"));
    EXPECT_TRUE(crossed.contains("Content-Type"));
    auto got = redirect_headers(previous, false, true);
    EXPECT_TRUE(got.contains("Authorization"));
    for (auto name : { "Content-Type", "Content-Length", "Content-Encoding", "Content-Language", "Content-Location", "Transfer-Encoding" })
        EXPECT_FALSE(got.contains(name)) << name;
    EXPECT_EQ(redirect_headers(previous, true, true).fields(), (HttpHeaders { { "X-Kept", "k" } }.fields()));
}

TEST(RedirectRulesTest, OriginsOfRawUrls)
{
    EXPECT_EQ(origin_of("HTTPS://Shop.Example/x"), (Origin { "https", "shop.example", 443 }));
    EXPECT_EQ(origin_of("http://shop.example:8080/"), (Origin { "http", "shop.example", 8080 }));
    EXPECT_EQ(origin_of("https://[2001:db8::1]/"), (Origin { "https", "2001:db8::1", 443 }));
    EXPECT_EQ(origin_of("https://例子.中国/"), (Origin { "https", "xn--fsqu00a.xn--fiqs8s", 443 }));
    EXPECT_NE(origin_of("https://shop.example/"), origin_of("http://shop.example/"));
    for (auto url : { "https://user@shop.example/", "ftp://shop.example/", "https://shop.example:99999/", "mailto:a@b.c", "/x" })
        EXPECT_FALSE(origin_of(url)) << url;
}

TEST(UrlComparisonTest, BothSidesReadTheSameWay)
{
    EXPECT_EQ(canonical_url_for_comparison("HTTPS://Shop.Example:443/a b?q=发#frag"),
        canonical_url_for_comparison("https://shop.example/a%20b?q=%E5%8F%91"));
    EXPECT_NE(canonical_url_for_comparison("https://shop.example/a"), canonical_url_for_comparison("https://shop.example/b"));
    EXPECT_EQ(canonical_url_for_comparison("https://shop.example"), "https://shop.example/");
}

TEST(Base64Test, RoundTripsAndRefusesWhatIsNotBase64)
{
    for (std::string bytes : { std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10", 3) })
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64_encode("%PDF"), "JVBERg==");
    for (auto text : { "JVBERg=", "JVB=Rg==", "JV BERg=", "JVBERg=A" })
        EXPECT_FALSE(base64_decode(text)) << text;
}

}
}
