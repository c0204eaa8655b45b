#pragma once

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
};

// `html` is UTF-8 (invalid sequences are read as U+FFFD). Never throws for hostile
// markup.
HtmlBody parse_html_body(std::string_view html);

}
