/*
 * Turns the loosely typed values of a fields record into exact amounts, calendar days and text,
 * and formats amounts and days back into the record's strings. The Json overloads sort a value by
 * kind and pass it on. Numbers meant as amounts become text first, so amount_from_text alone
 * decides what an amount looks like, while numbers meant as dates go through
 * date_from_epoch_seconds. What cannot be read gives an empty optional, but a boolean amount
 * throws. Apart from two regexes built on first use, nothing is kept between calls, so their order
 * does not matter.
 */
#include "extract/invoice_fields.h"
#include "core/python_repr.h"

#include "core/regex.h"
#include "core/unicode.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tallywick::extract {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Copies the stretches between matches in one pass. Text that first comes together by joining two
// stretches is not searched again: removing "ab" from "aabb" leaves "ab".
std::string remove_all(std::string text, std::string_view needle)
{
    // An empty needle is found at pos itself and would not move pos forward, so the loop below
    // would not end.
    if (needle.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t next = text.find(needle, pos);
        if (next == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        out.append(text, pos, next - pos);
        pos = next + needle.size();
    }
    return out;
}

// Strips the text until only a number is left for Decimal::parse: "CNY 1,234.50元" loses the
// currency word, then the comma and the 元, then the space, and arrives as "1234.50".
std::optional<core::Decimal> amount_from_text(std::string_view raw)
{
    std::string text = core::python_strip(raw);
    if (is_unknown_value_text(text))
        return std::nullopt;

    // Must run while the spaces are still there. In "CNY 88" the word has a boundary on both
    // sides; in "CNY88" there is none between Y and 8, so the letters would stay.
    static core::Regex const currency_words(R"(\b(?:CNY|RMB)\b)", core::Regex::CaseInsensitive);
    text = currency_words.replace_all(text, "");
    for (std::string_view mark : { ",", "¥", "￥", "元" })
        text = remove_all(std::move(text), mark);
    text = core::remove_python_spaces(text);
    // Text made only of marks, such as "¥", is empty by now, and front() and back() below need at
    // least one character.
    if (text.empty())
        return std::nullopt;

    bool opens = text.front() == '(';
    bool closes = text.back() == ')';
    // Brackets around an amount mean a negative one. Both must be present with something between
    // them: "(12.00)" becomes "-12.00", while "(12" and "()" give none.
    if (opens || closes) {
        if (!(opens && closes) || text.size() < 3)
            return std::nullopt;
        std::string inside = text.substr(1, text.size() - 2);
        // A sign inside would double up with the minus added below, turning "(-5)" into "--5";
        // further brackets inside are refused as well.
        if (inside.find_first_of("()") != std::string::npos || inside.front() == '+' || inside.front() == '-')
            return std::nullopt;
        text = "-" + inside;
    } else if (text.find_first_of("()") != std::string::npos) {
        return std::nullopt;
    }
    return core::Decimal::parse(text);
}

// A year_month_day can be built from impossible numbers without an error; ok() is what refuses
// 2025-02-30 or month 13.
std::optional<date::year_month_day> checked_day(int year, unsigned month, unsigned day)
{
    date::year_month_day ymd { date::year { year }, date::month { month }, date::day { day } };
    if (!ymd.ok())
        return std::nullopt;
    return ymd;
}

// Expects ASCII digits and checks neither for other characters nor for overflow. The callers here
// pass at most four digits.
int to_int(std::string_view digits)
{
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

std::optional<date::year_month_day> date_from_epoch_seconds(double seconds)
{
    // Whole seconds, never the nanosecond clock: an instant outside about 1677-2262
    // would overflow it and name a wrong day. A Shanghai day outside years 1 to 9999
    // is out of range.
    constexpr double min_seconds = -62135596800.0 - 86400.0;
    // Both limits carry a spare day of 86400 seconds, because the Shanghai day may differ from the
    // UTC day. The year test after the conversion makes the exact cut.
    constexpr double max_seconds = 253402300799.0 + 86400.0;
    // Has to come before the cast: converting a NaN, an infinity or a double beyond the integer's
    // range is undefined behaviour.
    if (!std::isfinite(seconds) || seconds < min_seconds || seconds > max_seconds)
        return std::nullopt;
    // floor rounds towards the past, so -0.5 falls in second -1; a plain cast would make it second
    // 0.
    date::sys_seconds instant { std::chrono::seconds { static_cast<std::int64_t>(std::floor(seconds)) } };
    date::year_month_day day = core::shanghai_day_of_seconds(instant);
    if (day.year() < date::year { 1 } || day.year() > date::year { 9999 })
        return std::nullopt;
    return day;
}

}

bool is_unknown_value_text(std::string_view text)
{
    // "Unknown Date" becomes "unknowndate" and matches the last entry; text of spaces alone
    // becomes "" and matches too.
    std::string compact = core::remove_python_spaces(core::unicode_lower(core::python_strip(text)));
    static constexpr std::string_view unknown[] = { "暂无", "未知", "未知日期", "未知金额", "", "unknown", "unknowndate" };
    for (auto u : unknown) {
        if (compact == u)
            return true;
    }
    return false;
}

std::optional<core::Decimal> parse_amount(std::string_view text)
{
    return amount_from_text(text);
}

std::optional<core::Decimal> parse_amount(core::Decimal const& value)
{
    // Every core::Decimal is finite.
    return value;
}

std::optional<core::Decimal> parse_amount(core::Json const& value)
{
    if (value.is_boolean())
        throw RecordTypeError("Boolean values are not valid amounts");
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_integer()) {
        // is_number_integer() is also true for unsigned values, so they are split off here. Read
        // as int64, a value above the int64 maximum would come out negative.
        if (value.is_number_unsigned())
            return amount_from_text(std::to_string(value.get<std::uint64_t>()));
        return amount_from_text(std::to_string(value.get<std::int64_t>()));
    }
    // Going through text keeps 0.1 as 0.1; the exact binary value of that double has more than
    // fifty digits.
    if (value.is_number_float())
        return amount_from_text(python_float_text(value.get<double>()));
    if (value.is_string())
        return amount_from_text(value.get_ref<std::string const&>());
    return std::nullopt;
}

std::optional<date::year_month_day> parse_local_date(date::year_month_day day)
{
    if (!day.ok())
        return std::nullopt;
    return day;
}

std::optional<date::year_month_day> parse_local_date(core::SysClock::time_point instant)
{
    return core::shanghai_day(instant);
}

std::optional<date::year_month_day> parse_local_date(date::local_seconds local_time)
{
    // Only the time of day is dropped, with no zone shift: 23:59 on 2025-09-05 stays on that day.
    return date::year_month_day { date::floor<date::days>(local_time) };
}

std::optional<date::year_month_day> parse_local_date(std::string_view raw)
{
    std::string text = core::python_strip(raw);
    if (is_unknown_value_text(text))
        return std::nullopt;

    // Greedy month and day with backtracking: "2025115" reads as 2025-11-5.
    static core::Regex const pattern(
        R"(\A([0-9]{4})\s*[-/.年]?\s*([0-9]{1,2})\s*[-/.月]?\s*([0-9]{1,2})\s*日?\z)");
    // A match settles the answer. "2025-13-05" matches, fails checked_day and gives none without
    // trying the digit reading below.
    if (auto m = pattern.search(text)) {
        return checked_day(to_int(m->group(1)), static_cast<unsigned>(to_int(m->group(2))),
            static_cast<unsigned>(to_int(m->group(3))));
    }
    // Catches dates with other separators by gathering their digits and reading exactly eight as
    // year, month and day. "2025_09_05" works; "2025-09-05 10:30" has twelve digits and gives
    // none. Scanning bytes is enough, since no byte of a multi-byte UTF-8 character is an ASCII
    // digit.
    std::string digits;
    for (char c : text) {
        if (is_ascii_digit(c))
            digits.push_back(c);
    }
    if (digits.size() != 8)
        return std::nullopt;
    return checked_day(to_int(std::string_view(digits).substr(0, 4)),
        static_cast<unsigned>(to_int(std::string_view(digits).substr(4, 2))),
        static_cast<unsigned>(to_int(std::string_view(digits).substr(6, 2))));
}

std::optional<date::year_month_day> parse_local_date(core::Json const& value)
{
    if (value.is_null() || value.is_boolean())
        return std::nullopt;
    // Taken before the signed case, which would accept unsigned values too.
    if (value.is_number_unsigned()) {
        auto seconds = value.get<std::uint64_t>();
        if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return date_from_epoch_seconds(static_cast<double>(seconds));
    }
    if (value.is_number_integer())
        return date_from_epoch_seconds(static_cast<double>(value.get<std::int64_t>()));
    if (value.is_number_float())
        return date_from_epoch_seconds(value.get<double>());
    if (!value.is_string())
        return std::nullopt;
    return parse_local_date(std::string_view(value.get_ref<std::string const&>()));
}

std::string format_amount(std::optional<core::Decimal> const& amount)
{
    return amount ? amount->to_string() : std::string();
}

std::string format_date(std::optional<date::year_month_day> const& day)
{
    if (!day || !day->ok())
        return {};
    // Years in this library run from -32767 to 32767, so the longest result is ten characters and
    // fits with its terminator.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(day->year()),
        static_cast<unsigned>(day->month()), static_cast<unsigned>(day->day()));
    return buf;
}

bool is_truthy(core::Json const& value)
{
    switch (value.type()) {
    case core::Json::value_t::null:
    case core::Json::value_t::discarded:
        return false;
    case core::Json::value_t::boolean:
        return value.get<bool>();
    case core::Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case core::Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to 0.0 and so counts as true, as in Python.
    case core::Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case core::Json::value_t::string:
        return !value.get_ref<std::string const&>().empty();
    case core::Json::value_t::array:
    case core::Json::value_t::object:
        return !value.empty();
    case core::Json::value_t::binary:
        return !value.get_binary().empty();
    }
    return false;
}

bool is_invoice_flag(core::Json const& fields)
{
    // A value that is not an object has no flag to read and gets the same default as an absent
    // one.
    if (!fields.is_object())
        return true;
    auto it = fields.find("is_invoice");
    if (it == fields.end())
        return true;
    return is_truthy(*it);
}

bool is_invoice_exactly_true(core::Json const& fields)
{
    return core::json_bool(fields, "is_invoice", false);
}

std::string python_float_text(double value)
{
    return core::python_float_repr(value);
}

std::string value_text(core::Json const& value)
{
    // Falsy values leave here, so true is the only boolean that reaches the switch and its case
    // can return a constant. The number 0 gives "", but the string "0" is kept.
    if (!is_truthy(value))
        return {};
    switch (value.type()) {
    case core::Json::value_t::string:
        return value.get<std::string>();
    case core::Json::value_t::boolean:
        return "True";
    case core::Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case core::Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case core::Json::value_t::number_float:
        return python_float_text(value.get<double>());
    // Non-empty arrays and objects land here and are kept as JSON text.
    default:
        return core::dump_json(value, -1);
    }
}

std::string field_text(core::Json const& mapping, std::string_view key)
{
    if (!mapping.is_object())
        return {};
    auto it = mapping.find(key);
    if (it == mapping.end())
        return {};
    return value_text(*it);
}

}
