/*
 * Checks string-level rules for links and pages with no network access: which links of a mail text
 * become candidates, how a folder name is built, when a loaded page is turned down, and where a
 * link ends. The tests share no state; each calls a free function on literal input and compares
 * the result. The page rules take the URL, title, body and HTTP status together, so their cases
 * vary one or two of these at a time.
 */
#include "providers/web_page_rules.h"

#include <gtest/gtest.h>

namespace tallywick::providers {
namespace {

using Links = std::vector<std::string>;

TEST(GenericCandidateUrls, LinkItselfOrInvoiceLikeLinksOfTheText)
{
    // The text is nothing but one link, so it is kept although its path has no invoice-like word;
    // the trailing blank is dropped.
    EXPECT_EQ(generic_candidate_urls("https://example.com/news/today ", ""), Links { "https://example.com/news/today" });
    // With other words around the links the filter applies: /download stays and /news goes.
    EXPECT_EQ(generic_candidate_urls("see https://example.com/download and https://example.com/news", ""),
        Links { "https://example.com/download" });
    // Subject links count, repeats go, the rest is sorted as text.
    EXPECT_EQ(generic_candidate_urls("<a href=\"https://b.example/fapiao?id=1\">x</a> https://a.example/PDF/1",
                  "https://b.example/fapiao?id=1"),
        (Links { "https://a.example/PDF/1", "https://b.example/fapiao?id=1" }));
    EXPECT_EQ(generic_candidate_urls("no links here http:/x https://", ""), Links {});
}

TEST(MailFolderName, ReplacesPathCharactersAndCutsAtFiftyCharacters)
{
    // The subject's first part is 6 characters, so 44 of the 60 x's fit into the limit of 50. The
    // limit counts characters, not UTF-8 bytes, and leaves the "url_3_" prefix out.
    std::string subject = "发票/通知:" + std::string(60, 'x');
    std::string name = mail_folder_name("url_3", subject);
    EXPECT_EQ(name, "url_3_发票_通知_" + std::string(44, 'x'));
    EXPECT_EQ(mail_folder_name("7", "a\\b*c?d\"e<f>g|h"), "7_a_b_c_d_e_f_g_h");
}

TEST(ClassifyGenericPage, FirstRuleThatHoldsDecides)
{
    // Title, URL or status alone can give the auth verdict, even with invoice words present. An
    // invoice word in the body rescues the member page but not the Nuonuo platform page.
    struct Case {
        char const* url;
        char const* title;
        char const* body;
        int status;
        char const* verdict; // "" : printed
    } const cases[] = {
        { "https://shop.example/i/1", "电子发票", "发票号码 123", 200, "" },
        { "https://shop.example/i/1", "用户登录", "发票", 200, "URL_AUTH_WALL_DETECTED" },
        { "https://shop.example/i/1", "invoice", "", 403, "URL_AUTH_WALL_DETECTED" },
        { "https://shop.example/Verify?x", "invoice", "", 200, "URL_AUTH_WALL_DETECTED" },
        { "https://shop.example/m", "会员中心", "积分 会员", 200, "URL_NON_INVOICE_PAGE_SKIPPED" },
        { "https://shop.example/m", "会员中心", "积分 会员 发票", 200, "" },
        { "https://nuonuo.example/", "", "全链路票据解决方案 立即体验 发票", 200, "URL_NON_INVOICE_PAGE_SKIPPED" },
        { "https://shop.example/x", "hello", "nothing to see", 200, "" },
    };
    for (auto const& c : cases) {
        auto verdict = classify_generic_page(c.url, c.title, c.body, c.status);
        // No verdict is compared as an empty code, so one column covers both outcomes.
        EXPECT_EQ(verdict ? verdict->reason_code : "", c.verdict) << c.title << " " << c.body;
    }
    // The host does not name Nuonuo here, so the body text alone must trigger the rule.
    auto nuonuo = classify_generic_page("https://x.example/", "", "全链路票据解决方案 立即体验", 200);
    ASSERT_TRUE(nuonuo);
    EXPECT_EQ(nuonuo->message,
        "URL resolved to a generic Nuonuo product or platform page and was safely skipped before PDF generation.");
}

TEST(FindHttpLinks, LinearScanStopsAtDelimiters)
{
    // One unbroken link of about 200,000 characters: a scan that restarts at every character would
    // make this test very slow.
    std::string long_text = "https://x.example/" + std::string(200000, 'a');
    EXPECT_EQ(find_http_links(long_text).size(), 1u);
    // Single and double quotes both end a link, so neither may appear in the results.
    EXPECT_EQ(find_http_links("'https://a.example/x' \"http://b.example\"", true),
        (Links { "https://a.example/x", "http://b.example" }));
}

}
}
