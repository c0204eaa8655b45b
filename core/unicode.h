#pragma once

#include <string>
#include <string_view>

namespace tallywick::core {

// Decodes UTF-8; every invalid byte becomes U+FFFD.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD; valid text is returned unchanged.
std::string sanitize_utf8(std::string_view text);

// Lengths are counted in code points (invalid bytes count one each).
size_t code_point_count(std::string_view text);
// At most max_code_points characters, never cutting inside a character.
std::string utf8_truncate(std::string_view text, size_t max_code_points);

// Unicode normalisation form KC and full lower-casing (utf8proc).
std::string nfkc(std::string_view text);
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// NFKC then case folding: for comparing names written in different widths/cases.
std::string nfkc_casefold(std::string_view text);

// Python's str.isspace set (Unicode White_Space plus the ASCII separators 0x1C-0x1F).
bool is_python_space(char32_t cp);
// str.strip() with that set.
std::string python_strip(std::string_view text);
// Removes every character of that set.
std::string remove_python_spaces(std::string_view text);

}
