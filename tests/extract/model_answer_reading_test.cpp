/*
 * Pins how a model's text answer about a receipt becomes a JSON record, and how the pieces around
 * that step behave: the prompt text, the train ticket correction, the check on a PDF's embedded
 * text, and page image sizing and encoding. Most tests walk a table of inputs and expected
 * outputs, and the failure message names or quotes the row. The tests are independent, except that
 * one replaces the process-wide log sink while it runs and clears it again afterwards.
 */
#include "core/logging.h"
#include "extract/embedded_text_usefulness.h"
#include "extract/extraction_prompt.h"
#include "extract/model_json_reader.h"
#include "extract/model_page_images.h"
#include "extract/railway_ticket_fixup.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace tallywick::extract;
using tallywick::core::Json;

namespace {

// The sink holds a pointer to this object, so it must stay in place while installed; the mutex
// member already rules out copying and moving. Destruction clears the sink instead of restoring an
// earlier one, so two captures must not overlap.
struct CapturedLog {
    std::mutex lock;
    std::vector<std::string> lines;
    CapturedLog()
    {
        tallywick::core::set_log_sink([this](tallywick::core::LogLevel, std::string const& line) {
            std::lock_guard guard(lock);
            lines.push_back(line);
        });
    }
    ~CapturedLog() { tallywick::core::set_log_sink(nullptr); }
};

}

TEST(ModelJsonReader, ReadsTheFirstObjectOutOfProseAndFences)
{
    struct Case {
        char const* name;
        std::string content;
        Json expected_subset;
    } cases[] = {
        { "fence with prose", "好的，结果如下：\n```json\n{\"Type\": \"餐饮\", \"Amount\": \"88.00\"}\n```\n希望有帮助",
            { { "Type", "餐饮" }, { "Amount", "88.00" }, { "Date", "未知日期" }, { "Seller", "未知开票方" }, { "Purchaser", "暂无抬头" } } },
        { "bare fence", "```{\"Seller\": \"北京麦当劳\", \"Type\": \"滴滴出行\"}```", { { "Seller", "北京麦当劳" }, { "Type", "打车" } } },
        { "one level of nesting kept", "x {\"Type\": \"餐饮\", \"extra\": {\"a\": 1}} y",
            { { "Type", "餐饮" }, { "extra", { { "a", 1 } } } } },
        { "leftmost of two objects", "{\"Seller\": \"甲\"} 以及 {\"Seller\": \"乙\"}", { { "Seller", "甲" } } },
        // Two levels deep cannot match at the outer brace; the leftmost match is the
        // inner object, as a regular-expression search finds it.
        { "two levels deep", "{\"a\": {\"b\": {\"c\": 1}}}", { { "b", { { "c", 1 } } } } },
        { "literal numbers", R"({"InvoiceNumber": 12345678901234567890, "Date": 20250905, "Amount": 145.50, "InvoiceCode": 1e3, "Departure_Date": 20250906})",
            { { "InvoiceNumber", "12345678901234567890" }, { "Date", "20250905" }, { "Amount", "145.50" },
                { "InvoiceCode", "1e3" }, { "Departure_Date", "20250906" } } },
        { "numbers elsewhere stay numbers", R"({"Amount": -12, "extra": {"Amount": 5}, "count": 3})",
            { { "Amount", "-12" }, { "extra", { { "Amount", 5 } } }, { "count", 3 } } },
        { "null is absent", R"({"Seller": null, "Purchaser": null, "InvoiceCode": null})",
            { { "Seller", "未知开票方" }, { "Purchaser", "暂无抬头" } } },
        { "invalid UTF-8 replaced", "{\"Seller\": \"\xff\xfe店\"}", { { "Seller", "\xEF\xBF\xBD\xEF\xBF\xBD店" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = read_model_json(c.content);
        // Only the listed keys are compared, so a row may leave out the defaults it is not about.
        // A missing key reads as null here and fails against the expected value.
        for (auto const& [key, value] : c.expected_subset.items())
            EXPECT_EQ(record.value(key, Json()), value) << key << " in " << record.dump();
        EXPECT_TRUE(record.contains("Type"));
    }
    // The lookup with a default above cannot tell an absent key from one holding null, so absence
    // needs its own check.
    Json nulls = read_model_json(R"({"Seller": null, "InvoiceCode": null})");
    EXPECT_FALSE(nulls.contains("InvoiceCode"));
}

TEST(ModelJsonReader, UndecodableAnswerGivesTheFixedRecordAndLogsOnlyAFingerprint)
{
    // Three ways to be undecodable: no brace at all, an object cut off before its closing brace,
    // and a closed object whose value is a bare word without quotes.
    for (std::string content : { std::string("抱歉，我无法识别这张票据"), std::string("{\"Type\": \"餐饮\""),
             std::string("{\"Type\": 餐饮}") }) {
        // Made anew for each answer, so the count of one line below applies to that answer alone.
        CapturedLog log;
        Json record = read_model_json(content);
        EXPECT_EQ(record, (Json { { "Type", "解析失败" }, { "Date", "未知" }, { "Seller", "无法读取商户" }, { "Amount", "0.00" } }));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_NE(log.lines[0].find("Failed to decode LLM JSON: JSONDecodeError; response_fingerprint="), std::string::npos);
        // The log line may carry a fingerprint of the answer but no piece of its text, since the
        // answer repeats what stood on someone's receipt.
        EXPECT_EQ(log.lines[0].find("餐饮"), std::string::npos);
        EXPECT_EQ(log.lines[0].find("抱歉"), std::string::npos);
    }
    // Valid JSON that is not an object throws, while undecodable text gives the fixed record. A
    // caller has to be ready for both outcomes.
    EXPECT_THROW(read_model_json("[1, 2]"), ModelAnswerUnreadable);
    EXPECT_THROW(read_model_json("\"text\""), ModelAnswerUnreadable);
}

TEST(ModelJsonReader, ShallowObjectScanMatchesLeftmostSearch)
{
    // A match may hold braces one level deep and no deeper. In "{a{b{c}d}e}" the outer brace would
    // need two inner levels, so the search moves on and "{b{c}d}" matches. In "{{}" the first
    // brace never closes, so the match starts at the second.
    struct Case {
        std::string text;
        std::optional<std::string> match;
    } cases[] = {
        { "no braces", std::nullopt },
        { "{ open only", std::nullopt },
        { "}{}", "{}" },
        { "{{}", "{}" },
        { "{a{b}c}", "{a{b}c}" },
        { "{a{b{c}d}e}", "{b{c}d}" },
        { "{a{b", std::nullopt },
        { "x{ {} {} ", "{}" },
    };
    for (auto const& c : cases) {
        auto found = find_first_shallow_object(c.text);
        if (!c.match) {
            EXPECT_FALSE(found) << c.text;
            continue;
        }
        ASSERT_TRUE(found) << c.text;
        // The pair holds a start and an exclusive end: "}{}" gives 1 and 3, hence a substring of
        // length 2.
        EXPECT_EQ(c.text.substr(found->first, found->second - found->first), *c.match) << c.text;
    }
    // A scan that read to the end from each opening brace would need about 200000² / 2, or 20
    // billion, steps here, and the test would seem to hang.
    std::string hostile(200000, '{');
    EXPECT_FALSE(find_first_shallow_object(hostile));
}

TEST(ExtractionPrompt, FixedTextWithTypeChoicesAndOptionalRules)
{
    std::string prompt = build_extraction_prompt();
    EXPECT_TRUE(prompt.starts_with("\n        请从以下提取出的票据文本中提取关键信息"));
    EXPECT_NE(prompt.find("\n        \n        【补丁规则】：\n"), std::string::npos) << "line 2 is eight blanks";
    EXPECT_NE(prompt.find("格式。\n\n        必须提取并包含以下精确字段：\n        {\n            \"is_invoice\""), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("模糊则填'未知'\"\n        }\n        "));
    std::string choices = type_choices_text();
    EXPECT_TRUE(choices.starts_with("['打车', "));
    EXPECT_TRUE(choices.ends_with(", '个人非报销发票']"));
    EXPECT_NE(prompt.find("\"Type\": \"必须从 " + choices + " 中选择。"), std::string::npos);
    EXPECT_EQ(prompt.find("{TYPE_CHOICES}"), std::string::npos);
    EXPECT_EQ(build_extraction_prompt(" \t\n "), prompt) << "blank rules add nothing";
    // Blanks decide only whether there are rules at all. Rules that count are appended as given,
    // with their outer spaces kept.
    EXPECT_EQ(build_extraction_prompt("  只报销餐饮  "), prompt + "\n此外要求：\n  只报销餐饮  \n");
}

TEST(RailwayTicketFixup, TakesTheTravelDateNotTheIssueDate)
{
    // The answer carries the issue date, 10 September, while the ticket text also has the
    // departure on 5 September. The correction must replace the date, seller and type and leave
    // the amount alone.
    Json answer = { { "Date", "20250910" }, { "Seller", "12306" }, { "Type", "其他" }, { "Amount", "345.00" } };
    std::string ticket = "铁路电子客票\n发票号码:25329100000012345678\n开票日期:2025年09月10日\n北京南站 G123 上海虹桥站\n2025年9月5日 08:00开\n";
    Json fixed = reconcile_train_ticket_embedded_fields(answer, ticket);
    EXPECT_EQ(fixed["Date"], "20250905");
    EXPECT_EQ(fixed["Departure_Date"], "20250905");
    EXPECT_EQ(fixed["Seller"], "中国铁路");
    EXPECT_EQ(fixed["Type"], "火车票");
    EXPECT_EQ(fixed["category"], "火车票");
    EXPECT_EQ(fixed["Amount"], "345.00");
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(answer, "发票号码 2025年9月5日"), answer) << "not a ticket";
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(answer, "铁路电子客票 发票号码 开票日期:2025年09月10日"), answer)
        << "only the issue date";
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(Json::array(), ticket), Json::array());
}

TEST(EmbeddedTextUsefulness, InvoiceAndFolioTextsPassShortOrMarkerlessFail)
{
    // Lengthens a row past the minimum without adding a marker, amount or date, so the words
    // before it decide the result.
    std::string filler(120, 'x');
    struct Case {
        std::string text;
        bool useful;
    } cases[] = {
        { "电子发票 价税合计 ¥88.00", false }, // too short
        { "电子发票 价税合计 ¥88.00 " + filler, true },
        { "开票日期 2025-09-05 " + filler, true },
        { "Tax Invoice total 1,234.50 " + filler, true },
        { "receipt 88.00 " + filler, false }, // no marker
        { "发票 no amount and no date " + filler, false },
        { "Folio No. 1 Arrival Departure Balance 120.00 " + filler, true },
        { "Folio Arrival 120.00 seller " + filler, false }, // a folio needs its hotel layout
        { "Folio tax invoice 25/09/25 " + filler, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(looks_like_useful_embedded_pdf_text(c.text), c.useful) << c.text.substr(0, 40);
}

TEST(PageImages, BudgetedZoomScalesHugePagesDown)
{
    // At zoom 2 this page is 1190 by 1684, about 2 million pixels, and keeps the zoom asked for.
    EXPECT_DOUBLE_EQ(budgeted_zoom(595, 842, 2.0), 2.0);
    // Unreduced, this would be 21600 pixels a side, about 467 million in all. The factor 1.0001
    // below leaves room for rounding.
    double zoom = budgeted_zoom(14400, 14400, 1.5);
    EXPECT_LE(14400 * zoom * 14400 * zoom, PAGE_PIXEL_BUDGET * 1.0001);
    // 28800 by 20 is only 576000 pixels, fewer than the first page, so the limit on side length
    // has to do the reducing here.
    double thin = budgeted_zoom(14400, 10, 2.0);
    EXPECT_LE(14400 * thin, PAGE_SIDE_LIMIT + 0.01);
    EXPECT_THROW(budgeted_zoom(0, 100, 1.0), PageRenderError);
    // Three bytes fill a group of four characters exactly; two bytes need one padding sign.
    EXPECT_EQ(base64_encode("Man"), "TWFu");
    EXPECT_EQ(base64_encode("Ma"), "TWE=");
    EXPECT_EQ(base64_encode(""), "");
}
