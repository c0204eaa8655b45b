#pragma once

#include <string>
#include <string_view>

namespace tallywick::extract {

// NFKC, then the four CJK radical forms that NFKC leaves alone mapped onto the
// ordinary characters (U+2ED4 门, U+2EDD 食, U+2EE8 麦, U+2EC6 角), so names printed
// with radical glyphs match the name tokens of the parsers.
std::string normalize_ocr_compat_text(std::string_view text);

}
