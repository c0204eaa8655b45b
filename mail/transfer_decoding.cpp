/*
 * Decodes base64 in one pass with a lookup table, collecting six bits per character and emitting a
 * byte whenever eight are held.
 */
#include "mail/transfer_decoding.h"

#include <array>
#include <cstdint>

namespace tallywick::mail {

namespace {

constexpr std::uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<std::uint8_t, 256> base64_ranks()
{
    std::array<std::uint8_t, 256> ranks {};
    ranks.fill(NOT_BASE64);
    char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Stops at 64 to leave out the literal's terminating zero.
    for (std::uint8_t i = 0; i < 64; ++i)
        ranks[static_cast<unsigned char>(alphabet[i])] = i;
    return ranks;
}

constexpr std::array<std::uint8_t, 256> RANKS = base64_ranks();

}

std::string decode_base64_body(std::string_view encoded)
{
    std::string out;
    out.reserve(encoded.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0; // bits held in `bits`
    for (char c : encoded) {
        if (c == '=') {
            // Padding: the bits left over are the group's filler.
            bits = 0;
            count = 0;
            continue;
        }
        std::uint8_t rank = RANKS[static_cast<unsigned char>(c)];
        if (rank == NOT_BASE64)
            continue;
        bits = (bits << 6) | rank;
        count += 6;
        if (count >= 8) {
            // For "TQ==", T (19) and Q (16) make 12 bits, 1232; shifted right by 4 that is 77,
            // "M".
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
            // Drops the emitted bits, so at most four remain.
            bits &= (1u << count) - 1;
        }
    }
    return out;
}

}
