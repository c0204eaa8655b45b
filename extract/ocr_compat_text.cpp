/*
 * Folds text to NFKC and then replaces the few radical forms listed in a table.
 */
#include "extract/ocr_compat_text.h"

#include "core/unicode.h"

#include <array>
#include <utility>

namespace tallywick::extract {

namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 4> OCR_COMPAT_TRANSLATION { {
    { 0x2ED4, U'门' },
    { 0x2EDD, U'食' },
    { 0x2EE8, U'麦' },
    { 0x2EC6, U'角' },
} };

}

std::string normalize_ocr_compat_text(std::string_view text)
{
    std::u32string cps = core::utf8_to_u32(core::nfkc(text));
    // No replacement is itself a key of the table, so the order of its entries does not matter.
    for (char32_t& cp : cps) {
        for (auto [from, to] : OCR_COMPAT_TRANSLATION) {
            if (cp == from)
                cp = to;
        }
    }
    return core::u32_to_utf8(cps);
}

}
