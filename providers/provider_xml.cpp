/*
 * Turns raw bytes into UTF-8 text and UTF-8 XML into a flat list of elements. Decoding and parsing
 * are separate steps: parse expects text that is already UTF-8, such as decode_provider_text
 * returns. The parser's tree is walked once without recursion, and names and text are copied out,
 * so the result does not depend on the tree, which is freed on return. Each element stores a range
 * into one shared list of text pieces, from which full_text rebuilds its content on request.
 */
#include "providers/provider_xml.h"

#include "core/unicode.h"

#include <iconv.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace tallywick::providers {

namespace {

std::optional<std::string> decode_gb18030(std::string_view bytes)
{
    iconv_t converter = iconv_open("UTF-8", "GB18030");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    std::string input(bytes);
    char* in_ptr = input.data();
    size_t in_left = input.size();
    char buffer[4096];
    bool ok = true;
    while (in_left > 0) {
        char* out_ptr = buffer;
        size_t out_left = sizeof buffer;
        size_t rc = iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        // E2BIG only means the buffer is full: iconv has moved in_ptr and in_left forward, so the
        // next round goes on from there. Other errors, such as an invalid or cut-off sequence,
        // reject the whole input.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;
            break;
        }
    }
    if (ok) {
        char* out_ptr = buffer;
        size_t out_left = sizeof buffer;
        // A call without input flushes what the converter still holds; it must come before
        // iconv_close.
        if (iconv(converter, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1))
            ok = false;
        out.append(buffer, sizeof buffer - out_left);
    }
    iconv_close(converter);
    if (!ok)
        return std::nullopt;
    return out;
}

std::string decode_latin1(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    // Latin-1 bytes equal their code points, so 0xE9 becomes U+00E9. The cast matters where char
    // is signed, as the byte would otherwise turn negative. No code point here needs more than two
    // UTF-8 bytes, hence the reserve.
    for (char c : bytes)
        core::append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CtxtDeleter {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

std::string local_name_of(xmlNode const* node)
{
    std::string name = node->name ? reinterpret_cast<char const*>(node->name) : "";
    // An undeclared prefix leaves the qualified name in place; the local part counts.
    if (auto colon = name.rfind(':'); colon != std::string::npos)
        name.erase(0, colon + 1);
    return name;
}

bool is_text(xmlNode const* node) { return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE; }

}

// The order runs from strict to lenient: Latin-1 accepts any bytes, so tried earlier it would hide
// the other encodings.
std::string decode_provider_text(std::string_view bytes)
{
    std::string_view body = bytes;
    if (body.starts_with("\xEF\xBB\xBF") && core::is_valid_utf8(body.substr(3)))
        return std::string(body.substr(3));
    if (core::is_valid_utf8(body))
        return std::string(body);
    if (auto decoded = decode_gb18030(body))
        return *decoded;
    return decode_latin1(body);
}

std::optional<ProviderXmlDocument> ProviderXmlDocument::parse(std::string_view utf8_text)
{
    // The size cap also keeps the later cast to int within range.
    if (utf8_text.empty() || utf8_text.size() > max_bytes)
        return std::nullopt;
    // No DTD of any kind: internal entity declarations are how hostile documents grow
    // without bound when their text is read.
    if (utf8_text.find("<!DOCTYPE") != std::string_view::npos || utf8_text.find("<!ENTITY") != std::string_view::npos)
        return std::nullopt;

    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });

    std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(xmlNewParserCtxt());
    if (!ctxt)
        return std::nullopt;
    // XML_PARSE_NOENT is left out, so entities are not substituted. XML_PARSE_IGNORE_ENC is needed
    // because the text may have been converted while its declaration still names the old encoding.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
    std::unique_ptr<xmlDoc, DocDeleter> doc(xmlCtxtReadMemory(ctxt.get(), utf8_text.data(),
        static_cast<int>(utf8_text.size()), nullptr, "UTF-8", options));
    if (!doc || !ctxt->wellFormed || doc->intSubset != nullptr || doc->extSubset != nullptr)
        return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr)
        return std::nullopt;

    // For <a>x<b>y</b>z</a> the pieces are x, y, z: a gets the range 0 to 3 and own_text "x", b
    // gets 1 to 2. The end is exclusive.
    ProviderXmlDocument result;
    // Iterative walk: element index on entry, closed when the walk climbs out.
    std::vector<size_t> open;
    xmlNode* node = root;
    while (node != nullptr) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            // open holds the ancestors of this node, so an element with 128 of them is refused.
            if (open.size() >= max_depth)
                return std::nullopt;
            Element element;
            element.local_name = local_name_of(node);
            element.text_begin = result.m_texts.size();
            // Comments between text pieces are passed over; only a child element ends own_text.
            for (xmlNode* child = node->children; child != nullptr; child = child->next) {
                if (child->type == XML_ELEMENT_NODE)
                    break;
                if (is_text(child) && child->content)
                    element.own_text += reinterpret_cast<char const*>(child->content);
            }
            open.push_back(result.m_elements.size());
            result.m_elements.push_back(std::move(element));
            descend = node->children != nullptr;
            // An element without children is never climbed out of, so its range is closed here, as
            // an empty one.
            if (!descend) {
                result.m_elements[open.back()].text_end = result.m_texts.size();
                open.pop_back();
            }
        } else if (is_text(node) && node->content) {
            result.m_texts.emplace_back(reinterpret_cast<char const*>(node->content));
        } else if (node->type == XML_ENTITY_REF_NODE) {
            return std::nullopt;
        }
        if (descend) {
            node = node->children;
            continue;
        }
        // Next sibling, climbing out of finished elements.
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == nullptr || node->type != XML_ELEMENT_NODE)
                return result;
            // The parent just reached is the innermost open element, so open.back() is its index.
            // Its range ends after the text of all its descendants.
            result.m_elements[open.back()].text_end = result.m_texts.size();
            open.pop_back();
            if (node == root)
                return result;
        }
        if (node == nullptr || node == root)
            break;
        node = node->next;
    }
    return result;
}

std::string ProviderXmlDocument::full_text(Element const& element) const
{
    std::string out;
    for (size_t i = element.text_begin; i < element.text_end && i < m_texts.size(); ++i)
        out += m_texts[i];
    return out;
}

}
