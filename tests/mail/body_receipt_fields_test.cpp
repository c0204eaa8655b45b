// Recognising the receipts platforms write into mail bodies, and the readings they share.

#include "mail/body_receipt_fields.h"
#include "mail/body_receipt_text.h"

#include "tests/mail/body_receipt_samples.h"

#include "core/unicode.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using core::Json;
using receipt_samples::fields;

// The default header falls on 5 September 2025, a day the bodies below do not use, so a date
// wrongly taken from the header would show.
Json parse(std::string const& subject, std::string const& sender, std::string const& body,
    std::string const& date_header = "Fri, 05 Sep 2025 12:00:00 +0800")
{
    return parse_email_body_receipt_fields(subject, sender, body, date_header);
}

TEST(BodyReceiptFields, EachPlatformsBodyGivesItsWholeRecord)
{
    for (auto const& sample : receipt_samples::platform_samples()) {
        SCOPED_TRACE(sample.name);
        // Whole records are compared, so an extra field fails as well as a missing or wrong one.
        EXPECT_EQ(parse(sample.subject, sample.sender, sample.body, sample.date_header), sample.fields);
    }
}

TEST(BodyReceiptText, AmountsAreTheFirstNumberWithTwoDecimals)
{
    // Further decimals are cut, not rounded: 3.456 gives 3.45. Grouping commas and leading zeros
    // go, and missing decimals are filled in. The first number wins even when it is a count, as in
    // the row with 7 and 21.00, so callers should pass text that begins near the amount.
    struct Case {
        char const* text;
        char const* amount;
    };
    for (Case c : std::initializer_list<Case> {
             { "1,234.5", "1234.50" }, { "88", "88.00" }, { "￥12.5元", "12.50" }, { "-3.20", "-3.20" },
             { "0012.30", "12.30" }, { "3.456", "3.45" }, { "合计 7 份 共 21.00", "7.00" }, { "无", "" }, { "", "" } }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(receipt_amount(c.text), c.amount);
    }
}

// The date reading accepts only real calendar days of the years 2000 to 2099, in
// either the written form or the joined digits.
TEST(BodyReceiptText, DatesFromTextAreRealCalendarDays)
{
    // An impossible date does not end the search: after 30 February the row goes on to find 1
    // March. Blanks between digits do not matter either, so "2024 09 17 88" is read by its first
    // eight digits, 20240917.
    struct Case {
        char const* text;
        char const* date;
    };
    for (Case c : std::initializer_list<Case> {
             { "2024年3月5日", "20240305" },
             { "2024/03/05", "20240305" },
             { "开票 2024-3-5 ", "20240305" },
             { "2024. 3. 5", "20240305" },
             { "2024年 3月 5日", "20240305" },
             { "2024-02-29", "20240229" },
             { "2023-02-29", "" },
             { "2024-02-30 补开于 2024-03-01", "20240301" },
             { "2024-13-05", "" },
             { "订单 20240917 已完成", "20240917" },
             { "编号 2024 09 17 88", "20240917" },
             { "订单 20241317 已完成", "" },
             { "订单 20240931", "" },
             { "19991231", "" },
             { "2099-12-31", "20991231" },
             { "2024-00-10", "" },
             { "1234567", "" },
             { "无日期", "" },
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(receipt_date_from_text(c.text), c.date);
    }
}

TEST(BodyReceiptText, ChineseDatesPreferTheLabelledOne)
{
    // The labelled date wins although another stands before it.
    EXPECT_EQ(receipt_chinese_date("订阅于 2025年1月2日 续订\n收据日期：2025 年 9 月 10 日"), "20250910");
    EXPECT_EQ(receipt_chinese_date("订阅于 2025年1月2日"), "20250102");
    // A label does not save an impossible day; the next real date is taken instead.
    EXPECT_EQ(receipt_chinese_date("日期：2025年2月30日 续订于 2025年3月1日"), "20250301");
    // Only the form written with 年, 月 and 日 counts here, unlike the general date reading above.
    EXPECT_EQ(receipt_chinese_date("2025-09-10"), "");
}

// The Date header gives the Asia/Shanghai day of its instant, the day every business
// date of the program is counted in, not the day its sender's zone wrote.
TEST(BodyReceiptText, HeaderDatesAreShanghaiDays)
{
    // Shanghai is eight hours ahead of UTC, so 23:30 +0000 on 31 August is 07:30 on 1 September.
    // In the other direction, 00:30 +0900 on 1 September is 23:30 on 31 August.
    struct Case {
        char const* header;
        char const* date;
    };
    for (Case c : std::initializer_list<Case> {
             { "Tue, 09 Sep 2025 18:20:00 +0800", "20250909" },
             { "Sun, 31 Aug 2025 23:30:00 +0000", "20250901" },
             { "Sun, 31 Aug 2025 12:00:00 -0700", "20250901" },
             { "Mon, 01 Sep 2025 07:30:00 +0900", "20250901" },
             { "Mon, 01 Sep 2025 00:30:00 +0900", "20250831" },
             { "1 Sep 2025 00:10:00", "20250901" },
             { "not a date", "" },
             { "", "" },
         }) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(receipt_date_from_header(c.header), c.date);
    }
}

TEST(BodyReceiptText, SellerNamesGiveTheirType)
{
    EXPECT_EQ(receipt_type_from_seller("杭州西湖国际酒店餐饮有限公司"), "住宿发票"); // lodging is tested first
    EXPECT_EQ(receipt_type_from_seller("上海喜来登大厦"), "住宿发票");
    EXPECT_EQ(receipt_type_from_seller("海底捞火锅"), "餐饮");
    EXPECT_EQ(receipt_type_from_seller("星巴克咖啡"), "餐饮");
    EXPECT_EQ(receipt_type_from_seller("北京京东世纪贸易有限公司"), "其他");
    // Trailing empty lines are skipped, and the blanks inside the last line with text are removed.
    EXPECT_EQ(receipt_last_line_token("，张三：\n  上海 示例 公司 \n\n"), "上海示例公司");
}

TEST(BodyReceiptFields, ShortBodiesNeverCarryAReceipt)
{
    // The subject holds the amount and date labels; the body the rest, in 39
    // characters once the whitespace around it is stripped.
    std::string subject = "百望 发票金额1 开票日期2024-1-1";
    std::string body = "您好：A为您开具了电子发票发票号码12345678感谢您的使用祝您生活愉快再见";
    // Guards the sample itself, since the test means nothing if an edit changes its length. The
    // count is of code points, not of bytes.
    ASSERT_EQ(core::code_point_count(body), 39u);
    // The padding brings the raw text to 44 characters, so a length taken before stripping would
    // let it through.
    EXPECT_TRUE(parse(subject, "baiwang", " \n" + body + "\n\t ").empty());
    // One more character makes 40, and the same text gives a record. That places the limit exactly
    // and shows that nothing else was missing.
    EXPECT_EQ(parse(subject, "baiwang", body + "！")["Seller"], "A");
}

TEST(BodyReceiptFields, BaiwangSellerIsTheLastLineBeforeTheIssuingPhrase)
{
    std::string body = "尊敬的张先生，您好：\n"
                       "上海老正兴菜馆有限公司为您开具了电子发票\n"
                       "发票号码：24312000000000001111\n开票日期：2024/03/05\n发票金额：1,234.5\n";
    Json record = parse("电子发票下载", "Invoice <no-reply@example.com>", body);
    // The body names no purchaser, which gives the placeholder instead of a refusal. The amount
    // 1,234.5 is normalised, and the type follows from the seller's name.
    EXPECT_EQ(record, fields("20240305", "未知购买方", "上海老正兴菜馆有限公司", "1234.50", "24312000000000001111", "餐饮"));

    // Without the greeting, the rest of the issuing phrase's line.
    std::string plain = "通知：\n北京示例科技有限公司 为您开具了电子发票，请查收。\n发票号码:24312000000000002222\n"
                        "开票日期: 2024-3-5\n发票金额: 10\n购方名称：北京 岚澈\n";
    Json without = parse("通知", "百望云", plain);
    EXPECT_EQ(without["Seller"], "北京示例科技有限公司");
    // The purchaser ends at the first blank, so only the part before it is kept.
    EXPECT_EQ(without["Purchaser"], "北京");
    EXPECT_EQ(without["Type"], "其他");

    // No platform named: not a Baiwang receipt.
    EXPECT_TRUE(parse("通知", "someone@example.com", plain).empty());
    // A required piece missing or unreadable: nothing.
    for (std::string const& broken : { std::string("开票日期: 2024-02-30"), std::string("发票金额: 十元") }) {
        // Each round damages one line of a text that was accepted above: the label before the
        // colon finds the line, which is then replaced up to its line break. The label must
        // therefore occur in that text with the same spelling.
        std::string text = plain;
        std::string_view label = std::string_view(broken).substr(0, broken.find(':'));
        size_t at = text.find(label);
        size_t end = text.find('\n', at);
        text.replace(at, end - at, broken);
        SCOPED_TRACE(text);
        // The default header holds a valid date, yet the unreadable one in the body still refuses
        // the receipt. This kind does not fall back to the header.
        EXPECT_TRUE(parse("通知", "百望云", text).empty());
    }
}

TEST(BodyReceiptFields, InvoiceNumbersAreWholeDigitRuns)
{
    std::string base = "您好：示例餐饮有限公司为您开具了电子发票\n开票日期：2024-03-05\n发票金额：20.00\n";
    // Eight digits are accepted and seven, on the next line, are not.
    EXPECT_EQ(parse("百望", "", base + "发票号码：12345678")["InvoiceNumber"], "12345678");
    EXPECT_TRUE(parse("百望", "", base + "发票号码：1234567").empty());
    // 21 digits are no invoice number, not one of 20 digits and a stray one.
    EXPECT_TRUE(parse("百望", "", base + "发票号码：123456789012345678901").empty());
    // Full-width digits are not read as an invoice number.
    EXPECT_TRUE(parse("百望", "", base + "发票号码：１２３４５６７８９０").empty());
}

TEST(BodyReceiptFields, BaiwangWinsOverFpyunWhenBothMatch)
{
    // The body carries the labels of both platforms with different sellers and amounts, so the
    // record shows which reading was used: 50.00 for the first, 99.00 for the second.
    std::string body = "您好：杭州示例餐饮有限公司为您开具了电子发票\n发票号码：24312000000000003333\n开票日期：2024-03-05\n"
                       "发票金额：50.00\n购方名称：上海岚澈投资有限公司\n销方名称：另一家公司\n价税合计：99.00\n数电发票已成功开具";
    Json record = parse("百望云电子发票", "发票云", body);
    EXPECT_EQ(record["Seller"], "杭州示例餐饮有限公司");
    EXPECT_EQ(record["Amount"], "50.00");
}

TEST(BodyReceiptFields, FpyunNeedsBothPartiesAndTheTotal)
{
    std::string body = "数电发票已成功开具\n发票号码：24312000000000004444\n开票日期：2024年3月5日\n"
                       "购方名称：上海岚澈投资有限公司\n销售方名称：深圳示例科技有限公司\n金额合计：¥ 300\n";
    EXPECT_EQ(parse("通知", "noreply@example.com", body),
        fields("20240305", "上海岚澈投资有限公司", "深圳示例科技有限公司", "300.00", "24312000000000004444", "其他"));
    std::string no_seller = body;
    // Only the label changes and the company name stays in the text, so the refusal comes from the
    // missing label.
    no_seller.replace(no_seller.find("销售方名称"), std::string("销售方名称").size(), "开票方");
    EXPECT_TRUE(parse("通知", "noreply@example.com", no_seller).empty());
}

TEST(BodyReceiptFields, FiftyOneFapiaoSellerPurchaserAndDates)
{
    std::string body = "您收到一张来自[上海 示例 茶餐厅]的电子发票，金额为12.5元。\n发票号码：24312000000000005555\n"
                       "购方名称：上海岚澈投资有限公司]\n开票日期：2024-03-05\n谢谢使用51发票，祝您生活愉快！";
    Json record = parse("电子发票", "no-reply@example.com", body);
    // Blanks inside the bracketed seller are dropped, and so is the stray bracket after the
    // purchaser.
    EXPECT_EQ(record, fields("20240305", "上海岚澈投资有限公司", "上海示例茶餐厅", "12.50", "24312000000000005555", "餐饮"));

    // Without a date in the text, the header's Shanghai day.
    std::string undated = "您收到一张来自【示例便利店】的电子发票，金额为 8 元。\n发票号码：24312000000000006666\n请登录51发票查看。";
    // 23:30 UTC is already the next morning in Shanghai, so the date moves on to 1 September.
    EXPECT_EQ(parse("电子发票", "", undated, "Sun, 31 Aug 2025 23:30:00 +0000")["Date"], "20250901");
    EXPECT_EQ(parse("电子发票", "", undated, "Tue, 09 Sep 2025 10:00:00 +0800")["Date"], "20250909");
    // Neither: no receipt.
    EXPECT_TRUE(parse("电子发票", "", undated, "garbage").empty());
}

TEST(BodyReceiptFields, ICloudReceiptsTakeTheLargestYuanAmountWithoutATotal)
{
    // No line is labelled as the total. The result is the largest single amount, 11.00, not the
    // first one, 6.00, nor the sum.
    std::string body = "iCloud 收据\n文稿 123456789012\n购买日期 2025年9月10日\n"
                       "iCloud+ 50 GB ¥6.00\nApple Music ¥11.00\n优惠 ¥-1.00\n感谢您的惠顾。Apple 保留所有权利。";
    EXPECT_EQ(parse("收据", "Apple", body),
        fields("20250910", "个人", "Apple", "11.00", "123456789012", "其他"));
    // The seller depends on the operator named in the body; the added line is the only difference
    // from the text above.
    std::string guizhou = body + "\n由云上贵州运营";
    EXPECT_EQ(parse("收据", "Apple", guizhou)["Seller"], "云上艾珀（贵州）技术有限公司");
    // Without a number or a date: nothing.
    std::string no_number = "iCloud 收据\n文稿\n购买日期 2025年9月10日\niCloud+ 50 GB ¥6.00\n感谢您的惠顾，再见。Apple。";
    EXPECT_TRUE(parse("收据", "Apple", no_number).empty());
    // The date is there, but with dashes, which the Chinese date reading does not accept. The
    // valid default header is not used in its place.
    std::string no_date = "iCloud 收据\n文稿编号 123456789012\n购买 2025-09-10\niCloud+ 50 GB ¥6.00\n感谢您的惠顾。Apple。";
    EXPECT_TRUE(parse("收据", "Apple", no_date).empty());
}

TEST(BodyReceiptFields, HostileTextGivesNothingAndNeverThrows)
{
    // Long runs of line breaks and repeated greetings strain a search that retries from many
    // positions, and the two stray bytes are invalid UTF-8. The platform's phrases are present, so
    // the text gets past a simple check for them.
    std::string bytes = "您好" + std::string(20000, '\n') + "\xff\xfe 为您开具了电子发票 发票号码 百望";
    for (int i = 0; i < 2000; ++i)
        bytes += "您好：";
    // The checks are nested so that a single parse is tested both for throwing and for an empty
    // result.
    EXPECT_NO_THROW(EXPECT_TRUE(parse("百望", "baiwang", bytes).empty()));
}

}
}
