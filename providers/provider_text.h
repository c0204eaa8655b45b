#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text normalisation shared by the provider rules: how names, amounts and dates read
// from mails, PDF text and XML files are brought to one comparable form.
namespace tallywick::providers::provider_text {

// All white space removed, case kept (names, numbers).
std::string token(std::string_view text);
// All white space removed, then lower-cased (marker tests, seller comparison).
std::string compact(std::string_view text);
// Every white-space run becomes one blank; the ends are trimmed.
std::string collapse_whitespace(std::string_view text);

// Thousands separators ("," or "，" between digit groups of three) removed from every
// grouped integer, so "1,234.56" reads as 1234.56 rather than 234.56.
std::string remove_group_separators(std::string_view text);

// The first digit run with an optional one- or two-digit fraction, written with
// exactly two decimals ("12" -> "12.00", "12.5" -> "12.50", "12.345" -> "12.34");
// empty when there is none. Group separators are removed first.
std::string normalize_amount(std::string_view text);

// First "20YY<sep>M<sep>D" (separators "-", "/", "." or "年", then "-", "/", "." or
// "月") as "YYYY-MM-DD"; empty when there is none.
std::string normalize_date(std::string_view text);
// As normalize_date; without such a date, the digits alone when at least eight remain
// and they begin with "20" (the first eight as YYYYMMDD).
std::string normalize_date_or_digits(std::string_view text);

// Every "digits.two digits" number in the text, in order (group separators removed,
// dates such as "2023.12.01" skipped).
std::vector<std::string> money_values(std::string_view text);
// The numerically largest of them (the first of equal ones); nullopt when none.
std::optional<std::string> largest_money_value(std::string_view text);

// A mapping member as text: strings as they are, numbers in their JSON form, anything
// else (absent, null, booleans, containers) empty.
std::string field_text(core::Json const& mapping, std::string_view key);

// Ordered list: trimmed, empty texts and exact repeats dropped.
std::vector<std::string> collect_unique_trimmed(std::vector<std::string> const& urls);

}
