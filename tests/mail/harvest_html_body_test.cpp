/*
 * Pins down what parse_html_body makes of mail HTML: the visible text with its line breaks, and
 * the links with their anchor texts. Small inputs fix the exact output, while generated ones push
 * nesting and size past the bounds in HtmlLimits. The result tells what the bounds did:
 * flattened_tags for nesting, truncated for size, and bounded() is expected to be true in both
 * cases. Ordinary mail must come out the same with and without bounds. Each test parses its own
 * input, so their order does not matter.
 */
#include "mail/html_body.h"

#include "core/unicode.h"

#include <gtest/gtest.h>

#include <functional>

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
    // Blocks, rows and br end a line, while the cells of one row are joined by a blank. Runs of
    // white space shrink to one blank except inside pre. Title, style, script, template and
    // comment contents leave no trace.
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
    // Five anchors give four links: the one without href is skipped, the one with an empty href is
    // kept. Entities are decoded but percent escapes are not, so %20 stays. An image contributes
    // its alt text.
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

    // Neither element is closed, the ampersand is not escaped and the last two bytes are not
    // UTF-8; the href must still come out unchanged.
    HtmlBody broken = parse_html_body("<a href=\"https://unclosed.example/?a=1&b=2\">text <p>more\xFF\xFE");
    ASSERT_EQ(broken.links.size(), 1u);
    EXPECT_EQ(broken.links[0].href, "https://unclosed.example/?a=1&b=2");
    EXPECT_TRUE(parse_html_body("").text.empty());
}

std::string repeat(std::string const& piece, size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Builds tags that differ in one attribute value, the running number from 0, so open must end just
// before that value. HTML parsers keep at most three identical formatting elements for reopening;
// distinct values are needed to pile them up.
std::string numbered(char const* open, size_t count, std::string const& after)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += std::string(open) + std::to_string(i) + ">" + after;
    return out;
}

// Markup whose nesting would cost the parser quadratic time: the nesting it is handed
// stays within the bound, and the text and links around it are still read.
TEST(HarvestHtmlBody, HostileNestingIsBoundedAndItsTextAndLinksKept)
{
    struct Case {
        char const* name;
        std::string markup;
    };
    // Several rows would mislead a plain count of tags. A span inside svg leaves the foreign
    // content, so the svg end tag closes nothing and the spans pile up. In the script row the
    // first end tag is still script text and so is the style after it; the second end tag brings
    // the 40000 div tags into play. The last row is shallow instead: up to 250 open elements
    // searched 150000 times, 37.5 million steps.
    std::vector<Case> cases {
        { "nested blocks", repeat("<div>", 40000) },
        { "nested lists", repeat("<ul><li>", 20000) },
        { "end tags the parser ignores", repeat("<div></span>", 20000) },
        { "distinct formatting then paragraphs", numbered("<b id=", 20000, "") + repeat("<p>x", 20000) },
        { "distinct fonts then blocks", numbered("<font color=", 20000, "") + repeat("<div>x</div>", 20000) },
        { "anchors around blocks", repeat("<a href=\"https://x.example/\"><div>", 20000) },
        { "anchors around formatting reconstructed each time", repeat("<a href=\"https://x.example/\"><b>yy", 20000) },
        { "blocks foster-parented out of a table", "<table>" + repeat("<div>", 40000) },
        { "cells outside any table", repeat("<td><div><div>", 20000) },
        { "nested tables", repeat("<table><tr><td>", 20000) },
        { "comments ended by --!>", repeat("<!--x--!><div>", 40000) },
        { "a script whose escape hides its first end tag", "<script><!--<script></script><style></script>" + repeat("<div>", 40000) },
        { "foreign content left by a span", repeat("<svg><span></svg>", 20000) },
        { "raw text the select ignores", "<select><xmp></select>" + repeat("<div>", 40000) },
        { "self-closing tags in an integration point", "<svg><foreignObject>" + repeat("<x/>", 20000) + repeat("<div></div>", 20000) },
        { "nested framesets", "<frameset><title>" + repeat("<frameset>", 40000) },
        { "many searches over a deep stack", repeat("<div>", 250) + repeat("</p>", 150000) },
    };
    HtmlLimits limits;
    for (Case const& c : cases) {
        std::string html = "<p>开头 <a href=\"https://start.example/\">start</a></p>" + c.markup
            + "<a href=\"https://end.example/\">end</a>";
        // Keeps the input within the byte limit, so that bounded() can only be due to nesting.
        ASSERT_LE(html.size(), limits.max_bytes) << c.name;
        HtmlBody body = parse_html_body(html);
        EXPECT_TRUE(body.bounded()) << c.name;
        EXPECT_FALSE(body.truncated) << c.name;
        EXPECT_GT(body.flattened_tags, 0u) << c.name;
        EXPECT_LE(body.tree_depth, limits.max_depth + 8) << c.name;
        ASSERT_FALSE(body.links.empty()) << c.name;
        EXPECT_EQ(body.links.front().href, "https://start.example/") << c.name;
        EXPECT_EQ(body.text.rfind("开头", 0), 0u) << c.name;
    }
}

// Anchors that hostile markup nests inside each other would each collect all the text
// below them.
TEST(HarvestHtmlBody, AnchorTextsStayShortUnderNestedAnchors)
{
    // A table cell lets one anchor open inside another. Uncapped, the outermost would collect 5000
    // times 100 characters, and all of them together about 1.25 billion.
    std::string html = repeat("<a href=\"https://x.example/\"><table><td>" + std::string(100, 'y'), 5000);
    HtmlBody body = parse_html_body(html);
    ASSERT_GT(body.links.size(), 1000u);
    size_t total = 0;
    for (HtmlLink const& link : body.links) {
        EXPECT_LE(core::code_point_count(link.anchor_text), 1024u);
        total += link.anchor_text.size();
    }
    EXPECT_LT(total, 200u * body.links.size());
    // A real anchor's text is read whole.
    std::string words = "点击下载您的电子发票 PDF 文件（发票号码 24310000000000001234）";
    EXPECT_EQ(parse_html_body("<a href=\"https://fp.example/\"><b>" + words + "</b></a>").links.at(0).anchor_text, words);
}

// What ordinary invoice and notice mail looks like, sloppy markup included: read
// exactly as without any bound.
TEST(HarvestHtmlBody, OrdinaryMailIsParsedExactlyAsWritten)
{
    std::string rows;
    for (int i = 0; i < 400; ++i) {
        rows += "<tr><td class=\"k\"><font size=2>项目 " + std::to_string(i) + "<td><p><b>金额</b> " + std::to_string(i)
            + ".00<br><a href=\"https://fp.example.com/download?fphm=" + std::to_string(i)
            + "&amp;x=1\">下载 PDF</a></tr>\n";
    }
    std::string nested;
    // Each round leaves six elements open, 90 after 15 rounds, and the default bound must still
    // leave them alone.
    for (int i = 0; i < 15; ++i)
        nested += "<table width=\"100%\"><tbody><tr><td align=\"center\"><div><span>";
    std::string closing;
    for (int i = 0; i < 15; ++i)
        closing += "</span></div></td></tr></tbody></table>";
    // The conditional comments hold table tags and the JSON holds a lone less-than sign; as
    // comment and script text they must not count as nesting.
    std::string html = "<!DOCTYPE html><html><head><style>td { color: #333 }</style>"
                       "<script type=\"application/ld+json\">{\"@type\": \"Invoice\", \"x\": \"a<b\"}</script></head><body>"
                       "<!--[if mso]><table><tr><td><![endif]-->"
                       + nested + "<p>您好：<p>上海示例餐饮有限公司为您开具了电子发票<ul><li>发票号码：24310000000000001234<li>金额：128.00</ul>"
                       + "<table>" + rows + "</table>" + closing
                       + "<!--[if mso]></td></tr></table><![endif]--><p>谢谢</body></html>";
    ASSERT_GT(html.size(), 40000u);
    HtmlBody bounded = parse_html_body(html);
    // The reference run: a byte limit equal to the input and a depth of 2^30, which this markup
    // cannot reach.
    HtmlBody unbounded = parse_html_body(html, HtmlLimits { html.size(), size_t(1) << 30 });
    EXPECT_FALSE(bounded.bounded());
    EXPECT_EQ(bounded.parsed_bytes, html.size());
    EXPECT_EQ(bounded.text, unbounded.text);
    ASSERT_EQ(bounded.links.size(), 400u);
    for (size_t i = 0; i < bounded.links.size(); ++i) {
        EXPECT_EQ(bounded.links[i].href, unbounded.links[i].href);
        EXPECT_EQ(bounded.links[i].anchor_text, unbounded.links[i].anchor_text);
    }
    EXPECT_NE(bounded.text.find("发票号码：24310000000000001234\n金额：128.00"), std::string::npos);
}

TEST(HarvestHtmlBody, OnlyTheFirstBytesOfAHugeBodyAreParsedOnACharacterBoundary)
{
    std::string html = "<p>发票</p>" + repeat("<p>明细行</p>", 200);
    HtmlLimits limits { 1001, 256 };
    HtmlBody body = parse_html_body(html, limits);
    EXPECT_TRUE(body.truncated);
    EXPECT_TRUE(body.bounded());
    EXPECT_LE(body.parsed_bytes, limits.max_bytes);
    // A UTF-8 character has at most 4 bytes, so moving the cut back to a boundary costs at most 3:
    // of 1001 bytes, 998 to 1001 are parsed.
    EXPECT_GT(body.parsed_bytes, limits.max_bytes - 4);
    EXPECT_TRUE(core::is_valid_utf8(body.text));
    EXPECT_EQ(body.text.rfind("发票\n明细行", 0), 0u);
    // The limit is inclusive: a body of exactly that size is not cut.
    EXPECT_FALSE(parse_html_body(html, HtmlLimits { html.size(), 256 }).bounded());
    // Nothing at all is parsed under an exhausted budget.
    HtmlBody none = parse_html_body(html, HtmlLimits { 0, 256 });
    EXPECT_TRUE(none.truncated);
    EXPECT_TRUE(none.text.empty());
}

}
}
