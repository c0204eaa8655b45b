/*
 * Turns loose text into fixed string forms that can be compared directly: bare tokens, two-decimal
 * amounts and dashed dates. Amounts lose their group separators before a pattern looks at them,
 * both in normalize_amount and in money_values, whose list largest_money_value then ranks. Dates
 * are tried in separated form first and as bare digits second. Input that yields nothing gives an
 * empty string, list or optional, and the only lasting state is the patterns, each compiled on
 * first use.
 */
#include "providers/provider_text.h"

#include "core/decimal.h"
#include "core/regex.h"
#include "core/unicode.h"

#include <algorithm>

namespace tallywick::providers::provider_text {

namespace {

core::Regex const& grouped_integer()
{
    // The lookarounds refuse a match that begins or ends inside a longer digit run: "1234,567" and
    // "1,2345" both stay as they are.
    static core::Regex const regex("(?<![0-9.])[0-9]{1,3}(?:[,，][0-9]{3})+(?![0-9])");
    return regex;
}

core::Regex const& money_pattern()
{
    static core::Regex const regex("[0-9]+\\.[0-9]{2}");
    return regex;
}

std::string zero_padded(std::string_view digits)
{
    return digits.size() == 1 ? "0" + std::string(digits) : std::string(digits);
}

}

std::string token(std::string_view text) { return core::remove_python_spaces(text); }

std::string compact(std::string_view text) { return core::unicode_lower(core::remove_python_spaces(text)); }

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    bool pending_blank = false;
    std::u32string code_points = core::utf8_to_u32(text);
    for (char32_t cp : code_points) {
        if (core::is_python_space(cp)) {
            // A blank is only noted here and written before the next visible character, so "  a b
            // " gives "a b" with nothing at either end.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank)
            out.push_back(' ');
        pending_blank = false;
        core::append_utf8(out, cp);
    }
    return out;
}

std::string remove_group_separators(std::string_view text)
{
    return grouped_integer().replace_all(text, [](core::RegexMatch const& match) {
        std::string digits;
        for (char c : match.group(0)) {
            if (c >= '0' && c <= '9')
                digits.push_back(c);
        }
        return digits;
    });
}

std::string normalize_amount(std::string_view text)
{
    static core::Regex const regex("([0-9]+)(?:\\.([0-9]{1,2}))?");
    std::string cleaned = remove_group_separators(text);
    auto match = regex.search(cleaned);
    if (!match)
        return {};
    // An absent fraction starts as an empty string, so the padding turns "" into "00" and "5" into
    // "50".
    std::string fraction(match->matched(2) ? match->group(2) : std::string_view());
    while (fraction.size() < 2)
        fraction.push_back('0');
    return std::string(match->group(1)) + "." + fraction;
}

std::string normalize_date(std::string_view text)
{
    static core::Regex const regex("(20[0-9]{2})[-/.年]([0-9]{1,2})[-/.月]([0-9]{1,2})");
    auto match = regex.search(text);
    if (!match)
        return {};
    return std::string(match->group(1)) + "-" + zero_padded(match->group(2)) + "-" + zero_padded(match->group(3));
}

std::string normalize_date_or_digits(std::string_view text)
{
    std::string date = normalize_date(text);
    if (!date.empty())
        return date;
    // Digits are gathered across whatever stands between them: "2023 12 01", which the date
    // pattern refuses, becomes 20231201 and then "2023-12-01".
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    }
    if (digits.size() < 8 || !digits.starts_with("20"))
        return {};
    return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

std::vector<std::string> money_values(std::string_view text)
{
    // A dotted date ("2023.12.01") is no amount: blank dates out before looking.
    static core::Regex const dates("20[0-9]{2}[-/.年][0-9]{1,2}[-/.月][0-9]{1,2}");
    // Left in place, "2023.12.01" would yield the amount "2023.12". A blank, not an empty text,
    // keeps digits on both sides of a date from joining.
    std::string cleaned = dates.replace_all(remove_group_separators(text), " ");
    std::vector<std::string> values;
    for (auto const& match : money_pattern().find_all(cleaned))
        values.emplace_back(match.group(0));
    return values;
}

std::optional<std::string> largest_money_value(std::string_view text)
{
    std::optional<std::string> best;
    std::optional<core::Decimal> best_value;
    for (auto const& value : money_values(text)) {
        auto number = core::Decimal::parse(value);
        if (!number)
            continue;
        // Compared by value, since as text "9.00" would rank above "10.00".
        if (!best_value || *number > *best_value) {
            best_value = number;
            best = value;
        }
    }
    return best;
}

std::string field_text(core::Json const& mapping, std::string_view key)
{
    if (!mapping.is_object())
        return {};
    auto it = mapping.find(key);
    if (it == mapping.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number())
        return it->dump();
    return {};
}

std::vector<std::string> collect_unique_trimmed(std::vector<std::string> const& urls)
{
    std::vector<std::string> out;
    for (auto const& url : urls) {
        std::string trimmed = core::python_strip(url);
        // Repeats are looked for after trimming, so " a" and "a" count as one, and the first keeps
        // its place.
        if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end())
            continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

}
