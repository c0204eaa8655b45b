#pragma once

#include "core/json.h"

#include <string>
#include <string_view>
#include <vector>

// Small text rules shared by the layout parsers.
namespace tallywick::extract::parser_text {

// Pattern pieces: a colon is ":" or "："; a two-decimal number.
inline constexpr std::string_view COLON = "[:：]";
inline constexpr std::string_view TWO_DECIMAL = R"(\d+\.\d{2})";

std::string replace_no_break_spaces(std::string_view text);
std::string remove_whitespace(std::string_view text);
std::string strip(std::string_view text);
// Split at line breaks ("\n", "\r\n", "\r"); empty lines kept.
std::vector<std::string> split_lines(std::string_view text);
// Whitespace runs collapsed to one space, blanks and the given characters stripped
// from both ends.
std::string collapse_and_strip(std::string_view text, std::u32string_view extra_strip = U"");
bool contains(std::string_view text, std::string_view needle);
bool is_cjk_ideograph(char32_t cp);
bool has_cjk_ideograph(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// "YYYYMMDD" of year, month and day texts, or "" when they do not name a calendar day.
std::string ymd(std::string_view year, std::string_view month, std::string_view day);
std::string ymd(int year, int month, int day);

// The number written with two decimals ("12.5" -> "12.50"), or "" when it is no
// decimal number.
std::string two_decimals(std::string_view number);

// The twelve standard keys, `category` equal to `Type`, route keys empty.
core::Json fields_record(bool is_invoice, std::string date, std::string purchaser, std::string seller,
    std::string amount, std::string invoice_code, std::string invoice_number, std::string type);

}
