#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the open-element model (mail/html_open_elements.h) reads of raw markup before
// the HTML parser sees it: tags as the parser's tokenizer would read them, where
// comments, raw text and scripts end, and the element classes of the tree-construction
// rules. Part of the HTML reader; nothing here allocates more than one tag name.
namespace tallywick::mail::html_markup {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names);

bool is_void_element(std::string_view name);

bool is_formatting_element(std::string_view name);

// A superset of the parser's special elements (a superset only stops searches sooner).
bool is_special_element(std::string_view name);

// Elements that bound "in scope" searches (HTML and foreign ones together).
bool is_scope_boundary(std::string_view name);

bool is_table_part(std::string_view name);

bool is_heading(std::string_view name);

// Start tags that close an open p element first.
bool closes_p(std::string_view name);

// Elements whose content the tokenizer reads as text up to their own end tag.
bool is_raw_text_element(std::string_view name);

// Start tags that leave foreign (SVG, MathML) content.
bool breaks_out_of_foreign(std::string_view name, bool font_with_presentation);

// White space as HTML reads it: unlike core::is_ascii_space, no vertical tab.
bool is_html_space(char c);

bool is_ascii_alpha(char c);

struct ScannedTag {
    std::string name; // lower case
    std::vector<std::pair<std::string, std::string>> attributes;
    bool self_closing { false };
    bool terminated { false }; // a tag cut by the end of the input is no tag
    size_t end { 0 };          // just after the closing '>'
};

// The tokenizer's reading of a tag whose name starts at `pos`.
ScannedTag scan_tag(std::string_view html, size_t pos);

// After "<!--": the comment's earliest possible end, so the scan never resumes later
// than the parser's tokenizer does.
size_t comment_end(std::string_view html, size_t pos);

size_t bogus_comment_end(std::string_view html, size_t pos);

// Where a raw text element's end tag begins, or the end of the input.
size_t raw_text_end(std::string_view html, size_t pos, std::string_view name);

// Where a script element's end tag begins: the tokenizer's script states, including
// "<!--" escapes in which a nested "<script" hides the first "</script>".
size_t script_end(std::string_view html, size_t pos);

}
