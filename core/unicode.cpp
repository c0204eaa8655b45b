/*
 * Decodes, checks, repairs and transforms UTF-8 text, with decode_one as the shared base for
 * reading it. A malformed sequence uses up one byte and reads as U+FFFD, so loops always advance
 * and pick up again at the next good character. Normalisation repairs its input first and then
 * calls utf8proc, while case mapping and space removal go through code points and encode them
 * again with append_utf8.
 */
#include "core/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace tallywick::core {

namespace {

// Decodes one character at text[i]; returns its length (1 for an invalid byte, cp = FFFD).
size_t decode_one(std::string_view text, size_t i, char32_t& cp)
{
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len = 0;
    char32_t value = 0;
    // The smallest code point that needs this length; anything lower is an overlong form. C0 80
    // would decode to 0, below 0x80, and is rejected.
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, value = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, value = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, value = c & 0x07, min = 0x10000;
    } else {
        cp = 0xFFFD;
        return 1;
    }
    // A sequence cut off by the end of the text counts byte by byte: a trailing E2 82 yields two
    // U+FFFD.
    if (i + len > text.size()) {
        cp = 0xFFFD;
        return 1;
    }
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = byte(i + k);
        if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (cc & 0x3F);
    }
    // Surrogates and values above 0x10FFFF are not valid in UTF-8 even when the bit pattern fits.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        cp = 0xFFFD;
        return 1;
    }
    cp = value;
    return len;
}

bool decode_valid(std::string_view text, size_t i, char32_t& cp, size_t& len)
{
    len = decode_one(text, i, cp);
    // U+FFFD may also be real text, encoded as EF BF BD. That decodes with length 3, whereas an
    // error has length 1, so the length tells them apart.
    return !(cp == 0xFFFD && !(len == 3 && static_cast<unsigned char>(text[i]) == 0xEF));
}

std::string utf8proc_map_text(std::string_view text, int options)
{
    // utf8proc_map fails on invalid UTF-8, so bad bytes are replaced first; should it fail anyway,
    // the repaired but unmapped text is returned.
    std::string clean = sanitize_utf8(text);
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<utf8proc_uint8_t const*>(clean.data()),
        static_cast<utf8proc_ssize_t>(clean.size()), &out, static_cast<utf8proc_option_t>(options));
    if (n < 0 || !out)
        return clean;
    std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    // utf8proc allocates the result with malloc and leaves it to the caller to free.
    std::free(out);
    return result;
}

}

std::u32string utf8_to_u32(std::string_view text)
{
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decode_one(text, i, cp);
        out.push_back(cp);
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // A lone surrogate cannot be encoded; its replacement also takes three bytes, so this
        // branch can go on with it.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        append_utf8(out, 0xFFFD);
    }
}

std::string u32_to_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        append_utf8(out, cp);
    return out;
}

bool is_valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len;
        if (!decode_valid(text, i, cp, len))
            return false;
        i += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view text)
{
    if (is_valid_utf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len;
        // Good characters are copied as they are and each bad byte becomes its own U+FFFD, which
        // can make the result up to three times as long.
        if (decode_valid(text, i, cp, len))
            out.append(text.substr(i, len));
        else
            append_utf8(out, 0xFFFD);
        i += len;
    }
    return out;
}

size_t code_point_count(std::string_view text)
{
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        char32_t cp;
        i += decode_one(text, i, cp);
    }
    return count;
}

std::string utf8_truncate(std::string_view text, size_t max_code_points)
{
    size_t i = 0;
    // Counts code points but cuts at a byte offset, so no valid character is split: "héllo" cut to
    // 2 gives three bytes. Invalid bytes count as one each and are kept unchanged.
    for (size_t count = 0; i < text.size() && count < max_code_points; ++count) {
        char32_t cp;
        i += decode_one(text, i, cp);
    }
    return std::string(text.substr(0, i));
}

std::string nfkc(std::string_view text)
{
    // COMPAT folds compatibility forms, such as the ligature "ﬁ" to "fi", and COMPOSE joins base
    // letters and marks again.
    return utf8proc_map_text(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
}

static std::string map_each(std::string_view text, utf8proc_int32_t (*fn)(utf8proc_int32_t))
{
    std::string out;
    out.reserve(text.size());
    // One code point in, one out: a mapping that would expand a letter into several cannot be
    // expressed here.
    for (char32_t cp : utf8_to_u32(text))
        append_utf8(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(cp))));
    return out;
}

std::string unicode_lower(std::string_view text)
{
    return map_each(text, utf8proc_tolower);
}

std::string unicode_upper(std::string_view text)
{
    return map_each(text, utf8proc_toupper);
}

std::string nfkc_casefold(std::string_view text)
{
    // Unlike unicode_lower, full case folding may lengthen text: "ß" becomes "ss".
    return utf8proc_map_text(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD);
}

bool is_python_space(char32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    // The separators 0x1C to 0x1F count as spaces here although Unicode's White_Space property
    // leaves them out.
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string python_strip(std::string_view text)
{
    std::u32string cps = utf8_to_u32(text);
    size_t b = 0, e = cps.size();
    while (b < e && is_python_space(cps[b]))
        ++b;
    while (e > b && is_python_space(cps[e - 1]))
        --e;
    // Invalid text takes the path below even when there is nothing to strip, so the result is
    // always valid UTF-8. Text made up only of spaces ends with b equal to e and gives an empty
    // string.
    if (b == 0 && e == cps.size() && is_valid_utf8(text))
        return std::string(text);
    return u32_to_utf8(std::u32string_view(cps).substr(b, e - b));
}

std::string remove_python_spaces(std::string_view text)
{
    std::string out;
    // Invalid bytes arrive as U+FFFD, which is no space, so they stay in the result as replacement
    // characters.
    for (char32_t cp : utf8_to_u32(text))
        if (!is_python_space(cp))
            append_utf8(out, cp);
    return out;
}

}
