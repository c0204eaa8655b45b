#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// What harvesting reads from an HTML mail part: the text a reader sees, and the links
// with the text they are shown under. Entities are decoded in both ("&amp;" in an
// href is "&").
namespace tallywick::mail {

struct HtmlLink {
    std::string href;        // as written, entity-decoded; may be empty
    std::string anchor_text; // the anchor's visible text, stripped
};

struct HtmlBody {
    // Visible text: scripts, styles, templates and the head left out; block elements
    // and <br> end lines; white space in running text collapsed.
    std::string text;
    // Every <a> element that has an href attribute, in document order.
    std::vector<HtmlLink> links;

    // What the bounds below did to hostile markup (nothing for ordinary mail).
    bool truncated { false };     // only the first max_bytes were parsed
    size_t flattened_tags { 0 };  // start tags left out beyond the nesting bound
    size_t parsed_bytes { 0 };    // bytes handed to the parser
    size_t tree_depth { 0 };      // deepest element nesting of the parsed tree
    bool bounded() const { return truncated || flattened_tags > 0; }
};

// The HTML parser's tree construction costs time in proportion to the depth of its open
// elements for every tag, so deeply nested hostile markup costs quadratic time. Before
// parsing, the open elements are followed with a model that never counts fewer than the
// parser holds; start tags that would take it past max_depth are left out (their text,
// links, line breaks, images and end tags stay). Markup that stays within the bound is
// parsed exactly as written.
struct HtmlLimits {
    size_t max_bytes { size_t(1) << 20 }; // UTF-8 bytes of one message handed to the parser
    size_t max_depth { 256 };             // open elements the parser may hold
};

// `html` is UTF-8 (invalid sequences are read as U+FFFD). Never throws for hostile
// markup. The first form uses the default limits.
HtmlBody parse_html_body(std::string_view html);
HtmlBody parse_html_body(std::string_view html, HtmlLimits const& limits);

}
