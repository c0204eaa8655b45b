#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

// Bounding hostile markup before the HTML parser reads it. The parser's tree
// construction costs time in proportion to its stack of open elements for every tag,
// so deep or wide hostile nesting costs quadratic time.
//
//
// A model of the parser's stack of open elements that never holds fewer elements than
// the parser does: it pushes at least what the parser pushes (implied table sections
// and reconstructed formatting elements included) and pops only where the parser's
// rules surely pop. Every doubt is resolved towards a deeper stack, which can only
// cost ordinary mail its exact parse when it nests beyond the bound anyway.
namespace tallywick::mail {

// What to do to the markup before it is parsed.
struct MarkupPlan {
    std::vector<std::pair<size_t, size_t>> dropped; // start tags to leave out
    bool strip_structure { false };                  // keep only anchors, <br> and <img>
};

// Follows the open elements of `html` and plans to leave out the start tags that would
// take the parser past `max_depth` open elements, or to read the document without its
// structure when the model cannot follow it closely enough. Never throws on hostile
// markup.
MarkupPlan plan_open_elements(std::string_view html, size_t max_depth);

}
