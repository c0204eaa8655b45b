/*
 * Answers questions about HTML tag names and finds where tags, comments and raw text end, without
 * building a tree. Nothing is remembered between calls: the caller passes an offset, gets one back
 * and goes on from there. Names are compared in lower case, the form scan_tag produces. The
 * comment functions return the offset behind the comment, while raw_text_end and script_end return
 * the start of the end tag, so that it can still be scanned as a tag. Input that runs out yields
 * its size, or an unterminated tag from scan_tag.
 */
#include "mail/html_markup_scan.h"

#include "core/ascii.h"

#include <algorithm>

namespace tallywick::mail::html_markup {

// The comparison is exact, so an upper-case name matches nothing in these lists.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    for (std::string_view candidate : names) {
        if (candidate == name)
            return true;
    }
    return false;
}

bool is_void_element(std::string_view name)
{
    // These take no content and no end tag, so a start tag leaves no element open.
    return one_of(name, { "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input",
                            "keygen", "link", "menuitem", "meta", "param", "source", "track", "wbr" });
}

bool is_formatting_element(std::string_view name)
{
    // HTML reopens these after another tag has closed them. In "<p><b>x<p>y" the second paragraph
    // gets a b of its own, so one written tag can account for several open elements.
    return one_of(name, { "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u" });
}

// A superset of the parser's special elements (a superset only stops searches sooner).
bool is_special_element(std::string_view name)
{
    return one_of(name,
        { "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
            "button", "caption", "center", "col", "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt",
            "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4",
            "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "image", "img", "input", "isindex", "keygen",
            "li", "link", "listing", "main", "marquee", "menu", "menuitem", "meta", "nav", "noembed", "noframes",
            "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select",
            "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead",
            "title", "tr", "track", "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml",
            "foreignobject", "desc" });
}

// Elements that bound "in scope" searches (HTML and foreign ones together).
bool is_scope_boundary(std::string_view name)
{
    return one_of(name, { "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi", "mo",
                            "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title" });
}

bool is_table_part(std::string_view name)
{
    // The table element itself is not in the list, nor is col, which is void.
    return one_of(name, { "caption", "colgroup", "tbody", "tfoot", "thead", "tr", "td", "th" });
}

bool is_heading(std::string_view name) { return one_of(name, { "h1", "h2", "h3", "h4", "h5", "h6" }); }

// Start tags that close an open p element first.
bool closes_p(std::string_view name)
{
    // Table is not listed, because whether it closes a p depends on the document's quirks mode.
    return is_heading(name)
        || one_of(name, { "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl",
                            "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav",
                            "ol", "p", "section", "summary", "ul", "pre", "listing", "form", "plaintext", "xmp", "hr",
                            "li", "dd", "dt" });
}

// Elements whose content the tokenizer reads as text up to their own end tag.
bool is_raw_text_element(std::string_view name)
{
    // Script is listed, but its end follows extra rules, which script_end handles.
    return one_of(name, { "script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title" });
}

// Start tags that leave foreign (SVG, MathML) content.
bool breaks_out_of_foreign(std::string_view name, bool font_with_presentation)
{
    // A font tag leaves foreign content only when it has a color, face or size attribute, so the
    // caller passes that in; the name alone does not decide it.
    return font_with_presentation
        || one_of(name, { "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
                            "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
                            "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike",
                            "sub", "sup", "table", "tt", "u", "ul", "var" });
}

// White space as HTML reads it: unlike core::is_ascii_space, no vertical tab.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes of longer UTF-8 characters fall outside both ranges, whether char is signed or not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tokenizer's reading of a tag whose name starts at `pos`.
ScannedTag scan_tag(std::string_view html, size_t pos)
{
    ScannedTag tag;
    size_t n = html.size();
    // pos must be behind "<" or "</". For "a href='x>y'>" the name ends at the space, the quoted
    // value keeps its ">", and only the last ">" ends the tag.
    while (pos < n && !is_html_space(html[pos]) && html[pos] != '/' && html[pos] != '>')
        tag.name += core::ascii_lower(html[pos++]);
    while (true) {
        while (pos < n && is_html_space(html[pos]))
            ++pos;
        // Running out of input returns the tag before terminated and end are set, so a caller must
        // check terminated before using end.
        if (pos >= n)
            return tag;
        if (html[pos] == '>') {
            tag.terminated = true;
            tag.end = pos + 1;
            return tag;
        }
        if (html[pos] == '/') {
            // A slash counts only directly before ">"; elsewhere it merely separates attributes.
            ++pos;
            if (pos < n && html[pos] == '>') {
                tag.self_closing = true;
                tag.terminated = true;
                tag.end = pos + 1;
                return tag;
            }
            continue;
        }
        // The first character is taken whatever it is, even "=", so each round moves forward and
        // "=b" becomes an attribute name.
        std::string name(1, core::ascii_lower(html[pos++]));
        while (pos < n && !is_html_space(html[pos]) && html[pos] != '/' && html[pos] != '>' && html[pos] != '=')
            name += core::ascii_lower(html[pos++]);
        while (pos < n && is_html_space(html[pos]))
            ++pos;
        std::string value;
        // Spaces around the equals sign are allowed. Without the sign, the attribute is stored
        // with an empty value.
        if (pos < n && html[pos] == '=') {
            ++pos;
            while (pos < n && is_html_space(html[pos]))
                ++pos;
            if (pos >= n)
                return tag;
            if (html[pos] == '"' || html[pos] == '\'') {
                size_t close = html.find(html[pos], pos + 1);
                // A quote that is never closed swallows the rest of the input, so the tag has no
                // end.
                if (close == std::string_view::npos)
                    return tag;
                value = std::string(html.substr(pos + 1, close - pos - 1));
                pos = close + 1;
            } else {
                // A slash belongs to an unquoted value: "href=x/>" gives the value "x/" and a tag
                // that is not self-closing.
                while (pos < n && !is_html_space(html[pos]) && html[pos] != '>')
                    value += html[pos++];
            }
        }
        // Repeated names are all stored, in the order written.
        tag.attributes.emplace_back(std::move(name), std::move(value));
    }
}

// After "<!--": the comment's earliest possible end, so the scan never resumes later
// than the parser's tokenizer does.
size_t comment_end(std::string_view html, size_t pos)
{
    // pos may equal the input's size but must not exceed it, or compare throws. The two short
    // forms, "<!-->" and "<!--->", end the comment at once.
    if (html.compare(pos, 1, ">") == 0)
        return pos + 1;
    if (html.compare(pos, 2, "->") == 0)
        return pos + 2;
    // One forward scan for "-->" or "--!>", whichever comes first.
    while (true) {
        size_t dashes = html.find("--", pos);
        if (dashes == std::string_view::npos)
            return html.size();
        if (html.compare(dashes + 2, 1, ">") == 0)
            return dashes + 3;
        if (html.compare(dashes + 2, 2, "!>") == 0)
            return dashes + 4;
        // Moves on by one dash, not two, so that "--->" is recognised: the first pair is followed
        // by a dash, the second by ">".
        pos = dashes + 1;
    }
}

size_t bogus_comment_end(std::string_view html, size_t pos)
{
    // Ends at the first ">" and pays no attention to quotes or dashes.
    size_t close = html.find('>', pos);
    return close == std::string_view::npos ? html.size() : close + 1;
}

// Where a raw text element's end tag begins, or the end of the input.
size_t raw_text_end(std::string_view html, size_t pos, std::string_view name)
{
    while (true) {
        size_t open = html.find("</", pos);
        if (open == std::string_view::npos)
            return html.size();
        // name must be lower case, since only the input's letters are lowered. The length check
        // comes first and keeps the comparison within the input.
        size_t after = open + 2 + name.size();
        bool same = after <= html.size();
        for (size_t i = 0; same && i < name.size(); ++i)
            same = core::ascii_lower(html[open + 2 + i]) == name[i];
        // The character behind the name has to end it, so "</titles>" does not close a title. An
        // end tag cut off by the end of the input closes nothing.
        if (same && (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>'))
            return after == html.size() ? html.size() : open;
        pos = open + 2;
    }
}

// Where a script element's end tag begins: the tokenizer's script states, including
// "<!--" escapes in which a nested "<script" hides the first "</script>".
size_t script_end(std::string_view html, size_t pos)
{
    // Escaped is the state inside "<!--", and DoubleEscaped the one after a nested "<script"
    // there. In "<!--<script></script>--></script>" the end tag at 12 only returns to Escaped,
    // "-->" at 21 returns to Data, and the result is 24.
    enum class State { Data, Escaped, DoubleEscaped };
    State state = State::Data;
    size_t n = html.size();
    auto word_at = [&](size_t at, std::string_view word) {
        size_t after = at + word.size();
        // A word that touches the end of the input does not count, because no character follows to
        // end it.
        if (after >= n)
            return false;
        for (size_t i = 0; i < word.size(); ++i) {
            if (core::ascii_lower(html[at + i]) != word[i])
                return false;
        }
        return is_html_space(html[after]) || html[after] == '/' || html[after] == '>';
    };
    size_t i = pos;
    while (i < n) {
        char c = html[i];
        // Leaves either escaped state, even if a nested script was not closed.
        if (state != State::Data && html.compare(i, 3, "-->") == 0) {
            state = State::Data;
            i += 3;
            continue;
        }
        if (c != '<') {
            ++i;
            continue;
        }
        if (state == State::Data && html.compare(i, 4, "<!--") == 0) {
            state = State::Escaped;
            i += 4;
            continue;
        }
        if (html.compare(i, 2, "</") == 0 && word_at(i + 2, "script")) {
            if (state == State::DoubleEscaped) {
                state = State::Escaped;
                // Skips the 8 characters of "</script"; the character behind it is read in the
                // next round.
                i += 8;
                continue;
            }
            return i;
        }
        // Only the Escaped state reacts to a nested start tag; in Data it is ordinary script text.
        if (state == State::Escaped && word_at(i + 1, "script")) {
            state = State::DoubleEscaped;
            i += 7;
            continue;
        }
        ++i;
    }
    // Without a closing tag, the rest of the input belongs to the script.
    return n;
}

}
