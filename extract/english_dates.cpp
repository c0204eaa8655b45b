/*
 * Looks for a date in English or year-first text and hands its parts to ymd. Ordinal endings are
 * removed before matching, so "March 3rd, 2025" is read as "March 3, 2025". Month-name dates are
 * tried before year-first ones.
 */
#include "extract/english_dates.h"

#include "core/regex.h"
#include "extract/parser_text.h"

#include <array>
#include <utility>

namespace tallywick::extract {

int english_month_number(std::string_view name)
{
    static constexpr std::array<std::pair<std::string_view, int>, 25> MONTHS { {
        { "jan", 1 }, { "january", 1 }, { "feb", 2 }, { "february", 2 }, { "mar", 3 }, { "march", 3 },
        { "apr", 4 }, { "april", 4 }, { "may", 5 }, { "jun", 6 }, { "june", 6 }, { "jul", 7 }, { "july", 7 },
        { "aug", 8 }, { "august", 8 }, { "sep", 9 }, { "sept", 9 }, { "september", 9 }, { "oct", 10 },
        { "october", 10 }, { "nov", 11 }, { "november", 11 }, { "dec", 12 }, { "december", 12 },
        { "", 0 },
    } };
    std::string lower = parser_text::ascii_lower(name);
    // The blank last entry is skipped, so a blank name also ends at 0.
    for (auto [month, number] : MONTHS) {
        if (!month.empty() && lower == month)
            return number;
    }
    return 0;
}

std::string parse_english_ordinal_date_to_yyyymmdd(std::string_view text)
{
    static core::Regex const ordinal(R"(\b(\d{1,2})(?:st|nd|rd|th)\b)", core::Regex::CaseInsensitive);
    static core::Regex const month_day_year(R"(([A-Za-z]+)\s+(\d{1,2}),\s*(20\d{2}))");
    static core::Regex const iso(R"((20\d{2})[-/](\d{1,2})[-/](\d{1,2}))");
    std::string cleaned = parser_text::strip(
        ordinal.replace_all(text, [](core::RegexMatch const& m) { return std::string(m.group(1)); }));
    // A word that is no month, as in "Room 12, 2025", is passed over and the next match tried.
    // Once a month is found, the ymd result is final even when blank, and the year-first pattern
    // is not tried.
    for (auto const& m : month_day_year.find_all(cleaned)) {
        int month = english_month_number(m.group(1));
        if (month == 0)
            continue;
        return parser_text::ymd(std::string(m.group(3)), std::to_string(month), std::string(m.group(2)));
    }
    if (auto m = iso.search(cleaned))
        return parser_text::ymd(m->group(1), m->group(2), m->group(3));
    return "";
}

}
