#include "extract/invoice_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tallywick::core::Json;
using namespace tallywick::extract;
using namespace date::literals;

namespace {

// Comparing text rather than value keeps the scale under test: "145.00" must come back with both
// zeros, which a numeric comparison would not notice.
std::string amount_text(Json const& value)
{
    auto amount = parse_amount(value);
    return amount ? amount->to_string() : "<none>";
}

std::string date_text(Json const& value)
{
    auto day = parse_local_date(value);
    return day ? format_date(day) : "<none>";
}

}

TEST(ParseAmount, TextsFromInvoicesAndModelAnswers)
{
    struct Case {
        Json input;
        char const* expected;
    };
    // Parentheses negate only when they enclose a whole unsigned number, so "(12.00)" is -12.00
    // but "(-5)" is refused. Commas and spaces are dropped wherever they stand: "1,2,3" reads as
    // 123. A small exponent is written out, 1E+2 as 100. The float 12.0 keeps its ".0", while the
    // integer 88 gains none.
    Case const cases[] = {
        { "¥1,234.50", "1234.50" },
        { "￥88.00", "88.00" },
        { "(12.00)", "-12.00" },
        { "（12.00）", "<none>" }, // full-width parentheses are not a sign
        { "CNY 88", "88" },
        { "cny88", "<none>" },     // not a whole word
        { "88 rmb", "88" },
        { "RMB 1,000.00 元", "1000.00" },
        { "12元", "12" },
        { "145.00", "145.00" },
        { "-145.00", "-145.00" },
        { "1,2,3", "123" },
        { " 1 234 . 5 ", "1234.5" },
        { "1E+2", "100" },
        { "1e30", "<none>" },      // hostile exponent
        { "(-5)", "<none>" },
        { "(+5)", "<none>" },
        { "5)", "<none>" },
        { "(5", "<none>" },
        { "()", "<none>" },
        { "((5))", "<none>" },
        { "1(2)", "<none>" },
        { "NaN", "<none>" },
        { "Infinity", "<none>" },
        { "-inf", "<none>" },
        { "约88元", "<none>" },
        { "未知金额", "<none>" },
        { "UNKNOWN", "<none>" },
        { "  暂无  ", "<none>" },
        { "Unknown Date", "<none>" },
        { "", "<none>" },
        { "¥", "<none>" },
        { nullptr, "<none>" },
        { Json::array({ 1 }), "<none>" },
        { 12.5, "12.5" },
        { 12.0, "12.0" },
        { 88, "88" },
        { -3, "-3" },
        { 0.1, "0.1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(amount_text(c.input), c.expected) << c.input.dump();
}

TEST(ParseAmount, BooleansAreATypeErrorNotAnAmount)
{
    for (bool b : { true, false }) {
        try {
            parse_amount(Json(b));
            // Reached only when parse_amount returned normally; the failure is recorded and the
            // loop still tries the other boolean.
            ADD_FAILURE() << "no error for " << b;
        } catch (RecordTypeError const& e) {
            EXPECT_STREQ(e.what(), "Boolean values are not valid amounts");
        }
    }
}

TEST(ParseLocalDate, TextsNumbersAndImpossibleDays)
{
    struct Case {
        Json input;
        char const* expected;
    };
    // Numbers are seconds since 1970, read eight hours ahead of UTC. So -1 plus 28800 is 28799,
    // still 1 January 1970, and 253402271999 is the last second of 9999 in Shanghai. In texts
    // without separators the month is settled first: "2025115" gives month 11 and day 5, but in
    // "202515" a month of 15 would leave no day, so it is month 1, day 5.
    Case const cases[] = {
        { "2025年9月5日", "20250905" },
        { "2025-09-05", "20250905" },
        { "2025/9/5", "20250905" },
        { "2025.09.05", "20250905" },
        { "20250905", "20250905" },
        { " 2025 年 09 月 05 日 ", "20250905" },
        { "2025115", "20251105" },   // the month takes two digits when it can
        { "202515", "20250105" },
        { "2025-09-05 10:30", "<none>" },
        { "2025年13月1日", "<none>" },
        { "2025-02-30", "<none>" },
        { "2024-02-29", "20240229" },
        { "2025-02-29", "<none>" },
        { "25/09/25", "<none>" },   // six digits
        { "开票日期:2025-09-05", "20250905" }, // eight digits remain
        { "未知日期", "<none>" },
        { "Unknown Date", "<none>" },
        { "", "<none>" },
        { nullptr, "<none>" },
        { true, "<none>" },
        { 0, "19700101" },
        { -1, "19700101" },                // 07:59:59 in Shanghai
        { 1735660800, "20250101" },        // 2024-12-31T16:00Z is already new year in Shanghai
        { 1735660799.5, "20241231" },
        { 1e300, "<none>" },
        // Beyond what a nanosecond clock holds: still the right day, or none past 9999.
        { 1e10, "22861121" },
        { -1e10, "16530210" },
        { 253402271999, "99991231" },
        { 253402272000, "<none>" },
        { Json::object(), "<none>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(date_text(c.input), c.expected) << c.input.dump();
}

TEST(ParseLocalDate, DateTimesUseShanghaiDays)
{
    using namespace std::chrono_literals;
    using date::April;
    using date::February;
    using date::March;
    // 16:30 UTC on 31 March is 00:30 on 1 April in Shanghai.
    date::sys_seconds instant = date::sys_days { 2025_y / March / 31 } + 16h + 30min;
    EXPECT_EQ(parse_local_date(std::chrono::time_point_cast<tallywick::core::SysClock::duration>(instant)), 2025_y / April / 1);
    // A date-time without zone is already business time.
    date::local_seconds local = date::local_days { 2025_y / March / 31 } + 23h;
    EXPECT_EQ(parse_local_date(local), 2025_y / March / 31);
    EXPECT_EQ(parse_local_date(2025_y / March / 31), 2025_y / March / 31);
    // The date library can hold 30 February as a value, so the parser has to check the day even
    // when it is handed a typed date.
    EXPECT_EQ(parse_local_date(2025_y / February / 30), std::nullopt);
}

TEST(InvoiceFlags, TruthinessAndExactTrueDiffer)
{
    struct Case {
        Json fields;
        bool truthy;
        bool exactly_true;
    };
    // A missing key counts as truthy but not as exactly true: a document is taken for an invoice
    // unless its fields deny it. The text "false" is not empty and therefore truthy, and the
    // number 1 is truthy without being the boolean.
    Case const cases[] = {
        { Json::object(), true, false },
        { { { "is_invoice", true } }, true, true },
        { { { "is_invoice", false } }, false, false },
        { { { "is_invoice", nullptr } }, false, false },
        { { { "is_invoice", 0 } }, false, false },
        { { { "is_invoice", 0.0 } }, false, false },
        { { { "is_invoice", "" } }, false, false },
        { { { "is_invoice", Json::array() } }, false, false },
        { { { "is_invoice", "false" } }, true, false },
        { { { "is_invoice", 1 } }, true, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_invoice_flag(c.fields), c.truthy) << c.fields.dump();
        EXPECT_EQ(is_invoice_exactly_true(c.fields), c.exactly_true) << c.fields.dump();
    }
}

TEST(ValueText, NumbersReadAsPythonWritesThem)
{
    struct Case {
        Json input;
        char const* expected;
    };
    // An exponent appears from 1e16 upwards and below 0.0001, with at least two digits, hence
    // "1.5e-05". False and the integer 0 give empty text, just as null does.
    Case const cases[] = {
        { 12.5, "12.5" }, { 12.0, "12.0" }, { 1e16, "1e+16" }, { 1.5e-5, "1.5e-05" }, { 0.0001, "0.0001" },
        { 123456789.0, "123456789.0" }, { -0.25, "-0.25" }, { 42, "42" }, { "文本", "文本" }, { nullptr, "" },
        { false, "" }, { 0, "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(value_text(c.input), c.expected) << c.input.dump();
}
