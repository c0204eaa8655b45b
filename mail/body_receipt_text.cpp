/*
 * Turns fragments of a receipt mail into fixed forms: amounts with two decimals, days as YYYYMMDD,
 * names without whitespace, and a document type. The date readers all end in calendar_day, so an
 * impossible day or one outside 2000 to 2099 comes out as "" whichever way it was found. The two
 * that read body text try a stricter pattern first and a looser reading after it. Nothing is kept
 * between calls but the compiled patterns, built on first use.
 */
#include "mail/body_receipt_text.h"

#include "core/decimal.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "mail/mail_dates.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace tallywick::mail {

namespace {

using core::Regex;

int to_int(std::string_view digits)
{
    // Stays 0 when there are no digits to read, which calendar_day turns down.
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// YYYYMMDD of a real calendar day of the years 2000 to 2099, else "".
std::string calendar_day(int year, int month, int day)
{
    if (year < 2000 || year > 2099)
        return "";
    // ok() knows month lengths and leap years: 29 February passes for 2024 and fails for 2023.
    date::year_month_day ymd { date::year { year }, date::month { unsigned(month) }, date::day { unsigned(day) } };
    if (month < 1 || month > 12 || day < 1 || !ymd.ok())
        return "";
    char out[16];
    std::snprintf(out, sizeof out, "%04d%02u%02u", year, unsigned(month) % 100u, unsigned(day) % 100u);
    return out;
}

std::string day_of_match(core::RegexMatch const& match)
{
    return calendar_day(to_int(match.group(1)), to_int(match.group(2)), to_int(match.group(3)));
}

// The first match that is a real day; "" when none is.
std::string first_real_day(Regex const& pattern, std::string_view text)
{
    // An impossible date does not end the search: "2024-02-30, 2024-03-05" gives 20240305.
    for (core::RegexMatch const& match : pattern.find_all(text)) {
        if (std::string day = day_of_match(match); !day.empty())
            return day;
    }
    return "";
}

constexpr std::array<std::string_view, 7> LODGING_WORDS { "酒店", "宾馆", "住宿", "旅店", "万丽", "喜来登", "万豪" };
constexpr std::array<std::string_view, 20> CATERING_WORDS { "餐", "饭", "菜", "茶", "饭店", "酒家", "面馆", "火锅", "咖啡",
    "食", "海鲜", "肯德基", "麦当劳", "金拱", "盒马", "饮品", "烧烤", "串串", "食府", "小吃" };

template <size_t N>
bool names_any(std::string_view text, std::array<std::string_view, N> const& words)
{
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos)
            return true;
    }
    return false;
}

}

std::string receipt_amount(std::string_view text)
{
    static Regex const number(R"(-?[0-9]+(?:\.[0-9]{1,2})?)");
    std::string plain;
    plain.reserve(text.size());
    for (char c : text) {
        if (c != ',')
            plain += c;
    }
    // The pattern takes at most two decimals, so further ones are cut off, not rounded: "12.345"
    // matches as "12.34".
    std::optional<core::RegexMatch> match = number.search(plain);
    if (!match)
        return "";
    std::optional<core::Decimal> value = core::Decimal::parse(match->group());
    if (!value)
        return "";
    return value->rounded(2).to_string();
}

std::string receipt_date_from_text(std::string_view text)
{
    static Regex const written(R"((20[0-9]{2})[-/.年]\s*([0-9]{1,2})[-/.月]\s*([0-9]{1,2}))");
    if (std::string day = first_real_day(written, text); !day.empty())
        return day;
    // Digits are gathered across whatever separates them, so "20 24/0305" reads as 20240305. A
    // stray digit in front shifts the window: "7: 20240305" gives 72024030, which does not begin
    // with "20" and is refused.
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
            if (digits.size() == 8)
                break;
        }
    }
    if (digits.size() < 8 || !digits.starts_with("20"))
        return "";
    std::string_view all = digits;
    return calendar_day(to_int(all.substr(0, 4)), to_int(all.substr(4, 2)), to_int(all.substr(6, 2)));
}

std::string receipt_chinese_date(std::string_view text)
{
    static Regex const labelled(R"((?:日期|收据)[:：]?\s*(20[0-9]{2})\s*年\s*([0-9]{1,2})\s*月\s*([0-9]{1,2})\s*日)");
    static Regex const anywhere(R"((20[0-9]{2})\s*年\s*([0-9]{1,2})\s*月\s*([0-9]{1,2})\s*日)");
    // The whole text is searched for a labelled date first, so one near the end beats an
    // unlabelled one before it.
    if (std::string day = first_real_day(labelled, text); !day.empty())
        return day;
    return first_real_day(anywhere, text);
}

std::string receipt_date_from_header(std::string_view raw_date)
{
    std::optional<date::sys_seconds> instant = parse_mail_date(raw_date);
    if (!instant)
        return "";
    date::year_month_day day = shanghai_day_of(to_shanghai(*instant));
    return calendar_day(int(day.year()), int(unsigned(day.month())), int(unsigned(day.day())));
}

std::string receipt_token(std::string_view text)
{
    return core::remove_python_spaces(text);
}

std::string receipt_type_from_seller(std::string_view seller)
{
    if (names_any(seller, LODGING_WORDS))
        return "住宿发票";
    if (names_any(seller, CATERING_WORDS))
        return "餐饮";
    return "其他";
}

std::string receipt_last_line_token(std::string_view text)
{
    std::string last;
    size_t start = 0;
    // After a final newline start equals the size, where substr still gives an empty piece; one
    // step further it would throw, so the loop ends there.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (std::string token = receipt_token(text.substr(start, end - start)); !token.empty())
            last = std::move(token);
        start = end + 1;
    }
    return last;
}

}
