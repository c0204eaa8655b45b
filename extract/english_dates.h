#pragma once

#include <string>
#include <string_view>

namespace tallywick::extract {

// 1 to 12 for an English month name or abbreviation in any case ("Sep", "sept",
// "September"), else 0.
int english_month_number(std::string_view name);

// "March 3rd, 2025" and "2025-03-03" style dates as "YYYYMMDD"; "" when none is read
// or the day does not exist.
std::string parse_english_ordinal_date_to_yyyymmdd(std::string_view text);

}
