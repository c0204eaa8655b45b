// Where the canonical receipt's lines go: the header whole on its own lines, the
// excerpt cut and paged.

#include "mail/body_receipt_layout.h"

#include "core/unicode.h"
#include "tests/mail/body_receipt_samples.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using core::Json;

// Only the seller varies between tests, because its header line, index 6 on the first page, is the
// one used to provoke shrinking.
Json sample_fields(std::string seller = "杭州西湖食府餐饮管理有限公司")
{
    return receipt_samples::fields("20250905", "上海岚澈投资有限公司", seller, "288.50", "25332000000123456789", "餐饮");
}

// Runs both stages as one: the record, body and mail ID become plain lines, then the lines get
// sizes, baselines and pages. The glyph measure matters only to the second stage.
std::vector<ReceiptPage> lay_out(Json const& fields, std::string const& body, std::string const& email_id,
    GlyphEms const& ems = full_em)
{
    return lay_out_email_body_receipt(email_body_receipt_lines(fields, body, email_id), ems);
}

// Measured with the line's own size, so a shrunk line gives its real end. Pass the same ems the
// layout used, or the result says nothing about the fit.
float right_edge(ReceiptLine const& line, GlyphEms const& ems = full_em)
{
    return RECEIPT_MARGIN + receipt_text_width(line.text, line.size, ems);
}

TEST(BodyReceiptLayout, HeaderLinesComeFirstInTheirOrder)
{
    // Spaces around a line are trimmed, blank and tab-only lines vanish, and CRLF ends a line as
    // LF does, which leaves three excerpt lines.
    std::vector<ReceiptPage> pages = lay_out(sample_fields(), "  第一行  \n\n\t\n第二行\r\n第三行", "1234");
    ASSERT_EQ(pages.size(), 1u);
    std::vector<std::string> texts;
    for (ReceiptLine const& line : pages[0])
        texts.push_back(line.text);
    // The empty invoice code still prints its label, so later lines keep their index. Nine header
    // lines, a blank and the excerpt heading make 11, which puts the excerpt at index 11.
    EXPECT_EQ(texts,
        (std::vector<std::string> { "EMAIL_BODY_RECEIPT_CANONICAL", "来源邮件ID: 1234", "发票号码: 25332000000123456789",
            "发票代码: ", "开票日期: 20250905", "购买方名称: 上海岚澈投资有限公司", "销售方名称: 杭州西湖食府餐饮管理有限公司",
            "价税合计: 288.50", "票据类型: 餐饮", "", "原始邮件正文摘录:", "第一行", "第二行", "第三行" }));
    for (size_t i = 0; i < pages[0].size(); ++i) {
        // The blank line takes a row too: index 11, the first excerpt line, sits 11 advances below
        // the margin.
        EXPECT_FLOAT_EQ(pages[0][i].baseline, RECEIPT_MARGIN + float(i) * RECEIPT_LINE_ADVANCE);
        EXPECT_FLOAT_EQ(pages[0][i].size, RECEIPT_FONT_SIZE);
    }
}

TEST(BodyReceiptLayout, MissingFieldsPrintEmptyAndLineBreaksNeverEnterTheHeader)
{
    // The seller and the mail ID each hold a break followed by another line's label. The break is
    // removed and the text joined, so the label stays inside its own line.
    Json fields = Json { { "InvoiceNumber", "123" }, { "Amount", 12.5 }, { "Seller", "甲\n发票号码: 999" } };
    std::vector<std::string> lines = email_body_receipt_lines(fields, "", "7\r\n开票日期: 20200101");
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[1], "来源邮件ID: 7开票日期: 20200101");
    EXPECT_EQ(lines[4], "开票日期: ");
    EXPECT_EQ(lines[6], "销售方名称: 甲发票号码: 999");
    EXPECT_EQ(lines[7], "价税合计: "); // not a text value
    EXPECT_EQ(lines.size(), 11u);       // no excerpt lines
}

// A header line is never cut: a long name is written smaller so the whole line fits
// between the margins; the excerpt is cut into pieces of 48 characters instead.
TEST(BodyReceiptLayout, LongHeaderLinesShrinkAndOnlyTheExcerptWraps)
{
    std::string seller = "北京" + std::string(30, 'X');
    for (int i = 0; i < 40; ++i)
        seller += "长";
    // 100 characters but 200 bytes, so a cut that counted bytes would land elsewhere. Counted in
    // characters the pieces are 48, 48 and 4.
    std::string long_line;
    for (int i = 0; i < 100; ++i)
        long_line += i % 2 ? "字" : "a";
    std::vector<ReceiptPage> pages = lay_out(sample_fields(seller), long_line, "1");
    ReceiptPage const& page = pages.at(0);
    ASSERT_EQ(page.size(), 11u + 3u);
    EXPECT_EQ(page[6].text, "销售方名称: " + seller);
    EXPECT_LT(page[6].size, RECEIPT_FONT_SIZE);
    // The shrunk line ends at the right margin, not well short of it, so the size drops no further
    // than the fit requires.
    EXPECT_NEAR(right_edge(page[6]), RECEIPT_PAGE_WIDTH - RECEIPT_MARGIN, 0.1);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_LE(right_edge(page[i]), RECEIPT_PAGE_WIDTH - RECEIPT_MARGIN) << page[i].text;
    std::u32string excerpt = core::utf8_to_u32(long_line);
    EXPECT_EQ(page[11].text, core::u32_to_utf8(excerpt.substr(0, 48)));
    EXPECT_EQ(page[12].text, core::u32_to_utf8(excerpt.substr(48, 48)));
    EXPECT_EQ(page[13].text, core::u32_to_utf8(excerpt.substr(96)));
    for (size_t i = 11; i < page.size(); ++i) {
        EXPECT_FLOAT_EQ(page[i].size, RECEIPT_FONT_SIZE);
        EXPECT_LE(right_edge(page[i]), RECEIPT_PAGE_WIDTH - RECEIPT_MARGIN);
    }
}

// The fitting size follows the fonts' widths: Latin narrower than an em is shrunk
// only as far as it must be.
TEST(BodyReceiptLayout, FittingFollowsTheGlyphWidths)
{
    GlyphEms half_latin = [](char32_t cp) { return cp < 0x80 ? 0.5f : 1.0f; };
    std::string seller(80, 'W');
    // Copied by value, since the pages are a temporary that ends with this statement.
    ReceiptLine fits = lay_out(sample_fields(seller), "", "1", half_latin)[0][6];
    EXPECT_FLOAT_EQ(fits.size, RECEIPT_FONT_SIZE); // 6 ems + 41 ems = 470 points
    std::string wider(120, 'W');
    ReceiptLine shrunk = lay_out(sample_fields(wider), "", "1", half_latin)[0][6];
    EXPECT_LT(shrunk.size, RECEIPT_FONT_SIZE);
    EXPECT_NEAR(right_edge(shrunk, half_latin), RECEIPT_PAGE_WIDTH - RECEIPT_MARGIN, 0.1);
    // The check above would accept an overshoot of up to 0.1; this one rules it out.
    EXPECT_LE(right_edge(shrunk, half_latin), RECEIPT_PAGE_WIDTH - RECEIPT_MARGIN);
}

TEST(BodyReceiptLayout, LongBodiesKeepTheFirst120LinesOnPagesOf54)
{
    std::string body;
    // Each third line is followed by one of spaces only. These must not use up the 120, or the
    // last line kept would have a lower number.
    for (int i = 1; i <= 500; ++i)
        body += "第" + std::to_string(i) + "行\n" + (i % 3 == 0 ? "   \n" : "");
    std::vector<ReceiptPage> pages = lay_out(sample_fields(), body, "1");
    ASSERT_EQ(pages.size(), 3u); // 11 + 120 = 131 lines: 54 + 54 + 23
    EXPECT_EQ(pages[0].size(), 54u);
    EXPECT_EQ(pages[1].size(), 54u);
    EXPECT_EQ(pages[2].size(), 23u);
    EXPECT_FLOAT_EQ(pages[0].back().baseline, 790);
    EXPECT_FLOAT_EQ(pages[1].front().baseline, RECEIPT_MARGIN);
    // The first page has room for 54 - 11 = 43 excerpt lines; with 54 and 23 on the next two that
    // makes 120.
    EXPECT_EQ(pages[0][11].text, "第1行");
    EXPECT_EQ(pages[2].back().text, "第120行");
}

TEST(BodyReceiptLayout, FileNamesComeFromTheNumberElseTheMessageId)
{
    struct Case {
        Json fields;
        char const* email_id;
        char const* name;
    };
    // Punctuation and spaces are dropped, while letters, digits, the underscore and Chinese
    // characters stay. A number that is empty after this, such as "!!", gives way to the mail ID,
    // and an ID with nothing left becomes "unknown".
    for (Case const& c : std::vector<Case> {
             { Json { { "InvoiceNumber", "2531-2000 0001" } }, "42", "email_body_receipt_253120000001.pdf" },
             { Json { { "InvoiceNumber", "" } }, "<m-42@x.cn>", "email_body_receipt_m42xcn.pdf" },
             { Json::object(), "../../etc", "email_body_receipt_etc.pdf" },
             { Json::object(), "<@>.", "email_body_receipt_unknown.pdf" },
             { Json::object(), "", "email_body_receipt_unknown.pdf" },
             { Json { { "InvoiceNumber", "!!" } }, "邮件_7", "email_body_receipt_邮件_7.pdf" },
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_email_body_receipt_filename(c.email_id, c.fields), c.name);
    }
}

}
}
