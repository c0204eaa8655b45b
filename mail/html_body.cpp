#include "mail/html_body.h"

#include "core/unicode.h"

#include <gumbo.h>

#include <memory>
#include <utility>

namespace tallywick::mail {

namespace {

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

bool separates_cells(GumboTag tag) { return tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Builds the text line by line: running white space collapses to one space, and
// nested blocks end one line, not several.
class TextSink {
public:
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
            if (is_ascii_space(c)) {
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
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

// The text under a node, for anchor texts (collapsed white space, no line breaks).
std::string anchor_text_of(GumboNode const* anchor)
{
    TextSink sink;
    std::vector<GumboNode const*> pending { anchor };
    while (!pending.empty()) {
        GumboNode const* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
            sink.text(node->v.text.text, false);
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
            sink.space();
        }
        GumboVector const& children = node->v.element.children;
        for (unsigned i = children.length; i > 0; --i)
            pending.push_back(static_cast<GumboNode const*>(children.data[i - 1]));
    }
    return core::python_strip(sink.finish());
}

}

HtmlBody parse_html_body(std::string_view html)
{
    HtmlBody body;
    if (html.empty())
        return body;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 100; // errors are not used; keep their list from growing with hostile input
    std::unique_ptr<GumboOutput, GumboOutputDeleter> output(gumbo_parse_with_options(&options, html.data(), html.size()));
    if (!output || !output->root)
        return body;

    TextSink sink;
    // Iterative walk (hostile markup can nest deeply); a null entry closes an element.
    struct Frame {
        GumboNode const* node;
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
            if (GumboAttribute const* href = gumbo_get_attribute(&element.attributes, "href"))
                body.links.push_back({ std::string(href->value), anchor_text_of(node) });
        }
        if (is_hidden(element.tag))
            continue;
        if (ends_line(element.tag))
            sink.line_break();
        bool preformatted = frame.preformatted || element.tag == GUMBO_TAG_PRE || element.tag == GUMBO_TAG_TEXTAREA;
        pending.push_back({ node, true, frame.preformatted });
        for (unsigned i = element.children.length; i > 0; --i)
            pending.push_back({ static_cast<GumboNode const*>(element.children.data[i - 1]), false, preformatted });
    }
    body.text = sink.finish();
    return body;
}

}
