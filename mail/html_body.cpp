/*
 * Turns HTML markup into the text a reader sees and a list of links. The input is first cut to the
 * byte limit, then checked by plan_open_elements, which decides whether it goes to gumbo as it is,
 * with some tags cut out, or through without_structure. The resulting tree is walked with an
 * explicit stack, and its text goes through a TextSink that settles spaces and line breaks. Each
 * anchor is also walked separately for its own text, so that text appears in both the link and the
 * body.
 */
#include "mail/html_body.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "mail/html_markup_scan.h"
#include "mail/html_open_elements.h"

#include <gumbo.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

namespace tallywick::mail {

namespace {

// The walks skip these elements with everything below them, so neither text nor links inside them
// are reported.
bool is_hidden(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
        return true;
    default:
        return false;
    }
}

// Used on the way into an element and on the way out, and by without_structure to decide where a
// removed tag leaves a break.
bool ends_line(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
        return true;
    default:
        return false;
    }
}

// Cells are kept apart by a space instead of a line end, so a row with cells 1 and 2 reads "1 2".
bool separates_cells(GumboTag tag) { return tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH; }

using html_markup::is_ascii_alpha;
using html_markup::is_html_space;

// Builds the text line by line: running white space collapses to one space, and
// nested blocks end one line, not several.
class TextSink {
public:
    // Works byte by byte, which is fine for UTF-8 because the bytes of a longer character never
    // equal an ASCII space or line end. Preformatted text keeps its spaces, but blank lines in it
    // still collapse, since its newlines go through line_break.
    void text(std::string_view chunk, bool preformatted)
    {
        for (char c : chunk) {
            if (preformatted) {
                if (c == '\r')
                    continue;
                if (c == '\n')
                    line_break();
                else
                    put(c);
                continue;
            }
            if (is_html_space(c)) {
                // The space is only remembered and is written by the next visible character. White
                // space at the start of a line or before a line break therefore leaves nothing
                // behind.
                m_pending_space = !m_out.empty() && m_out.back() != '\n';
                continue;
            }
            put(c);
        }
    }

    void space()
    {
        if (!m_out.empty() && m_out.back() != '\n')
            m_pending_space = true;
    }

    void line_break()
    {
        m_pending_space = false;
        // Spaces already written can only be trailing ones from preformatted text here. Removing
        // them first lets a line made only of spaces count as empty, so it adds no second newline.
        while (!m_out.empty() && m_out.back() == ' ')
            m_out.pop_back();
        if (m_out.empty() || m_out.back() == '\n')
            return;
        m_out += '\n';
    }

    std::string finish()
    {
        return core::python_strip(m_out);
    }

    size_t size() const { return m_out.size(); }

private:
    void put(char c)
    {
        if (m_pending_space)
            m_out += ' ';
        m_pending_space = false;
        m_out += c;
    }

    std::string m_out;
    bool m_pending_space { false };
};

struct GumboOutputDeleter {
    // The tree is parsed with a copy of the default options that changes only max_errors, so the
    // default options still carry the matching deallocator.
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// Anchors nested in hostile markup would each collect all the text below them; real
// anchor texts are a few words, so collecting stops at these bounds.
constexpr size_t ANCHOR_TEXT_BYTES = 4096;      // collected
// The byte bound is larger because a UTF-8 character takes up to four bytes: 1024 characters fit
// in 4096.
constexpr size_t ANCHOR_TEXT_CHARACTERS = 1024; // kept
constexpr size_t ANCHOR_TEXT_NODES = 2000;

// The text under a node, for anchor texts (collapsed white space, no line breaks).
std::string anchor_text_of(GumboNode const* anchor)
{
    TextSink sink;
    std::vector<GumboNode const*> pending { anchor };
    size_t visited = 0;
    // The size is tested between nodes, not within one, so the text can pass the byte bound by the
    // last piece added.
    while (!pending.empty() && ++visited <= ANCHOR_TEXT_NODES && sink.size() < ANCHOR_TEXT_BYTES) {
        GumboNode const* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            sink.text(std::string_view(node->v.text.text).substr(0, ANCHOR_TEXT_BYTES), false);
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        if (node != anchor && is_hidden(node->v.element.tag))
            continue;
        if (node->v.element.tag == GUMBO_TAG_IMG) {
            // An image link shows its alternative text.
            if (GumboAttribute const* alt = gumbo_get_attribute(&node->v.element.attributes, "alt"))
                sink.text(alt->value, false);
            // Keeps the image text apart from what follows: an image with the alternative text
            // "Logo" before "Pay" gives "Logo Pay".
            sink.space();
        }
        GumboVector const& children = node->v.element.children;
        // Pushed last to first, so that the stack hands the children back in document order.
        for (unsigned i = children.length; i > 0; --i)
            pending.push_back(static_cast<GumboNode const*>(children.data[i - 1]));
    }
    // Cutting a text node by bytes can split a character, so the text is sanitised before it is
    // cut by characters.
    return core::utf8_truncate(core::sanitize_utf8(sink.finish()), ANCHOR_TEXT_CHARACTERS);
}


// The longest prefix of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    size_t cut = max_bytes;
    // Steps back over continuation bytes. For "a" followed by a two-byte character and a limit of
    // 2, the byte at 2 is a continuation, so the cut moves to 1 and only "a" is kept. Reading at
    // the cut is in range because the text is longer than the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

size_t tree_depth_of(GumboNode const* root)
{
    size_t deepest = 0;
    // The starting node has depth 0 and text adds none, so a paragraph directly in the body gives
    // 3: html, body, p. The explicit stack keeps deep trees from using up the call stack.
    std::vector<std::pair<GumboNode const*, size_t>> pending { { root, 0 } };
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        GumboVector const* children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT)
            children = &node->v.document.children;
        else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE)
            children = &node->v.element.children;
        if (!children)
            continue;
        for (unsigned i = 0; i < children->length; ++i) {
            auto const* child = static_cast<GumboNode const*>(children->data[i]);
            if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE)
                pending.emplace_back(child, depth + 1);
        }
    }
    return deepest;
}

}

HtmlBody parse_html_body(std::string_view html) { return parse_html_body(html, HtmlLimits {}); }

// Every tag but anchors, <br> and <img> taken out: text and links without any structure
// the parser could nest; tags that end lines become <br>. Tags end at their first '>',
// which may cut a quoted value short; what is left of it is text.
std::string without_structure(std::string_view html, size_t& removed)
{
    std::string out;
    out.reserve(html.size());
    size_t pos = 0;
    while (pos < html.size()) {
        size_t lt = html.find('<', pos);
        if (lt == std::string_view::npos) {
            out.append(html.substr(pos));
            break;
        }
        out.append(html.substr(pos, lt - pos));
        size_t name = lt + 1 < html.size() && html[lt + 1] == '/' ? lt + 2 : lt + 1;
        // Without a letter after it, as in "a < b" or at the start of a comment, the character is
        // copied alone and the scan goes on right behind it.
        if (name >= html.size() || !is_ascii_alpha(html[name])) {
            out += '<';
            pos = lt + 1;
            continue;
        }
        // A tag that is never closed ends the copy: it and the rest of the input are left out.
        size_t gt = html.find('>', name);
        if (gt == std::string_view::npos)
            break;
        size_t name_end = name;
        while (name_end < gt && is_ascii_alpha(html[name_end]))
            ++name_end;
        std::string tag_name;
        for (size_t i = name; i < name_end; ++i)
            tag_name += core::ascii_lower(html[i]);
        // The character after the letters shows whether the name is complete; "a-b" begins with an
        // "a" but is not an anchor.
        bool kept = (tag_name == "a" || tag_name == "br" || tag_name == "img")
            && (name_end == gt || is_html_space(html[name_end]) || html[name_end] == '/');
        if (kept) {
            out.append(html.substr(lt, gt + 1 - lt));
        } else {
            ++removed;
            // A removed div leaves a line break and a removed td a space, so words on either side
            // of them do not run together.
            GumboTag tag = gumbo_tagn_enum(html.data() + name, name_end - name);
            if (ends_line(tag))
                out += "<br>";
            else if (separates_cells(tag))
                out += ' ';
        }
        pos = gt + 1;
    }
    return out;
}

HtmlBody parse_html_body(std::string_view html, HtmlLimits const& limits)
{
    HtmlBody body;
    std::string_view input = utf8_prefix(html, limits.max_bytes);
    body.truncated = input.size() < html.size();
    // The ranges in the plan are offsets into this cut input, so input must not be replaced until
    // they have been used.
    MarkupPlan plan = plan_open_elements(input, limits.max_depth);
    // Declared outside the branches because input may become a view of it, and gumbo's tree holds
    // pointers into the parsed buffer.
    std::string flattened;
    if (plan.strip_structure) {
        flattened = without_structure(input, body.flattened_tags);
        // Stays at least 1 even if no tag was removed, so that bounded() reports that the markup
        // took this route.
        body.flattened_tags = std::max<size_t>(body.flattened_tags, 1);
        input = flattened;
    } else if (!plan.dropped.empty()) {
        flattened.reserve(input.size());
        size_t from = 0;
        // Copies what lies between the ranges. They must be ascending and must not overlap, or
        // begin - from would wrap around.
        for (auto const& [begin, end] : plan.dropped) {
            flattened.append(input.substr(from, begin - from));
            from = end;
        }
        flattened.append(input.substr(from));
        body.flattened_tags = plan.dropped.size();
        input = flattened;
    }
    body.parsed_bytes = input.size();
    // Also reached with a limit of 0; truncated is already set by then if there was any input.
    if (input.empty())
        return body;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 100; // errors are not used; keep their list from growing with hostile input
    std::unique_ptr<GumboOutput, GumboOutputDeleter> output(gumbo_parse_with_options(&options, input.data(), input.size()));
    if (!output || !output->root)
        return body;
    body.tree_depth = tree_depth_of(output->document);

    TextSink sink;
    // Iterative walk (hostile markup can nest deeply); a null entry closes an element.
    struct Frame {
        GumboNode const* node;
        // Marks the second visit to an element, after its children, when its closing break is
        // written. The node pointer stays valid and still names the element.
        bool closing;
        bool preformatted;
    };
    std::vector<Frame> pending { { output->root, false, false } };
    while (!pending.empty()) {
        Frame frame = pending.back();
        pending.pop_back();
        GumboNode const* node = frame.node;
        if (frame.closing) {
            GumboTag tag = node->v.element.tag;
            if (ends_line(tag))
                sink.line_break();
            else if (separates_cells(tag))
                sink.space();
            continue;
        }
        // Inside this switch, continue moves on to the next frame; only the break for elements and
        // templates reaches the code below.
        switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            sink.text(node->v.text.text, frame.preformatted);
            continue;
        case GUMBO_NODE_DOCUMENT: {
            GumboVector const& children = node->v.document.children;
            for (unsigned i = children.length; i > 0; --i)
                pending.push_back({ static_cast<GumboNode const*>(children.data[i - 1]), false, false });
            continue;
        }
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            break;
        default:
            continue; // comments
        }
        GumboElement const& element = node->v.element;
        if (element.tag == GUMBO_TAG_A) {
            // The link is stored on the way in, which gives document order even for nested
            // anchors. An empty href is kept, and walk_message skips it.
            if (GumboAttribute const* href = gumbo_get_attribute(&element.attributes, "href"))
                body.links.push_back({ std::string(href->value), anchor_text_of(node) });
        }
        if (is_hidden(element.tag))
            continue;
        // The break before the element ends text that stood in front of it. The closing frame adds
        // another, which the sink merges, so two paragraphs "One" and "Two" give two lines with no
        // blank one between.
        if (ends_line(element.tag))
            sink.line_break();
        bool preformatted = frame.preformatted || element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_TEXTAREA;
        // Pushed before the children so that it is popped after all of them.
        pending.push_back({ node, true, frame.preformatted });
        for (unsigned i = element.children.length; i > 0; --i)
            pending.push_back({ static_cast<GumboNode const*>(element.children.data[i - 1]), false, preformatted });
    }
    body.text = sink.finish();
    return body;
}

}
