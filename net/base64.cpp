/*
 * Converts bytes to padded base64 text and back in groups of three bytes to four characters. One
 * alphabet string serves both directions: encoding indexes it, and decoding looks characters up in
 * a reverse table built from it at compile time. Decoding gives nothing at all when one character
 * is wrong, rather than the part read so far.
 */
#include "net/base64.h"

#include <array>

namespace tallywick::net {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decoding_table()
{
    std::array<int, 256> table {};
    // Unlisted characters need a negative mark, since 0 is the valid value of "A".
    table.fill(-1);
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

constexpr auto decoding = decoding_table();

}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8)
            | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += alphabet[(value >> 6) & 63];
        out += alphabet[value & 63];
    }
    size_t rest = bytes.size() - i;
    // A single byte fills two characters, the second padded with zero bits: "M" (0x4D) splits into
    // 19 and 16, giving "TQ==".
    if (rest == 1) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(value >> 18) & 63];
        out += alphabet[(value >> 12) & 63];
        out += alphabet[(value >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the last two places of the final group; anywhere else "="
            // falls through and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            // Data may not follow padding, so "TQ=A" is refused.
            if (padding > 0)
                return std::nullopt;
            values[k] = decoding[static_cast<unsigned char>(c)];
            if (values[k] < 0)
                return std::nullopt;
        }
        unsigned value = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out += static_cast<char>((value >> 16) & 255);
        // Each "=" takes one byte off the group: "TQ==" yields one byte, "TWE=" two.
        if (padding < 2)
            out += static_cast<char>((value >> 8) & 255);
        if (padding < 1)
            out += static_cast<char>(value & 255);
    }
    return out;
}

}
