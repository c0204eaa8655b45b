#include "mail/html_body.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

TEST(HarvestHtmlBody, VisibleTextKeepsLinesAndLeavesScriptsOut)
{
    HtmlBody body = parse_html_body(
        "<html><head><title>标题</title><style>p { color: red }</style></head><body>"
        "<script>var hidden = 1;</script>"
        "<div>您好：</div><p>上海示例餐饮有限公司为您开具了电子发票</p>"
        "<table><tr><td>发票号码：</td><td>24310000000000001234</td></tr>"
        "<tr><td>发票金额：</td><td>128.00</td></tr></table>"
        "第一行<br>第二行   with\n\n  spaces &amp; entities &lt;ok&gt;"
        "<pre>keep\n  this</pre><template><p>never shown</p></template><!-- comment -->"
        "</body></html>");
    EXPECT_EQ(body.text,
        "您好：\n上海示例餐饮有限公司为您开具了电子发票\n"
        "发票号码： 24310000000000001234\n发票金额： 128.00\n"
        "第一行\n第二行 with spaces & entities <ok>\n"
        "keep\n  this");
}

TEST(HarvestHtmlBody, AnchorsGiveDecodedHrefsAndTheirText)
{
    HtmlBody body = parse_html_body(
        "<p>点击 <a href=\"https://fp.example.com/download?fphm=123&amp;jym=ab%20c\"> 下载 <b>PDF</b> </a></p>"
        "<a href='https://x.example/&#x41;'><img src=\"logo.png\" alt=\"Logo\"></a>"
        "<a name=\"anchor-without-href\">no</a>"
        "<a href=\"\">empty</a>"
        "<a HREF=\"mailto:someone@example.com\">mail</a>");
    ASSERT_EQ(body.links.size(), 4u);
    EXPECT_EQ(body.links[0].href, "https://fp.example.com/download?fphm=123&jym=ab%20c");
    EXPECT_EQ(body.links[0].anchor_text, "下载 PDF");
    EXPECT_EQ(body.links[1].href, "https://x.example/A");
    EXPECT_EQ(body.links[1].anchor_text, "Logo");
    EXPECT_EQ(body.links[2].href, "");
    EXPECT_EQ(body.links[3].href, "mailto:someone@example.com");
}

TEST(HarvestHtmlBody, HostileMarkupIsReadWithoutFailing)
{
    std::string deep;
    for (int i = 0; i < 5000; ++i)
        deep += "<div>";
    deep += "<a href=\"https://deep.example/\">deep</a>";
    HtmlBody body = parse_html_body(deep);
    ASSERT_EQ(body.links.size(), 1u);
    EXPECT_EQ(body.text, "deep");

    HtmlBody broken = parse_html_body("<a href=\"https://unclosed.example/?a=1&b=2\">text <p>more\xFF\xFE");
    ASSERT_EQ(broken.links.size(), 1u);
    EXPECT_EQ(broken.links[0].href, "https://unclosed.example/?a=1&b=2");
    EXPECT_TRUE(parse_html_body("").text.empty());
}

}
}
