#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading invoice XML files from provider servers, which we treat as hostile: the
// document is parsed from memory with no DTD, no entity substitution and no network,
// within a size and depth cap; a DOCTYPE is refused outright.
namespace tallywick::providers {

// Provider bytes as UTF-8 text: UTF-8 (a leading byte-order mark dropped) when valid,
// else GB18030 when that decodes, else Latin-1.
std::string decode_provider_text(std::string_view bytes);

class ProviderXmlDocument {
public:
    static constexpr size_t max_bytes = 8 * 1024 * 1024;
    static constexpr size_t max_depth = 128;

    struct Element {
        std::string local_name; // namespace prefix removed, case kept
        std::string own_text;   // the text before the first child element
        size_t text_begin { 0 }; // range of the document's text pieces inside it
        size_t text_end { 0 };
    };

    // Parses decoded text, ignoring any encoding the declaration names. Nullopt for
    // malformed, oversized or too deeply nested documents and for any DOCTYPE.
    static std::optional<ProviderXmlDocument> parse(std::string_view utf8_text);

    // Elements in document order.
    std::vector<Element> const& elements() const { return m_elements; }
    // All text inside the element, its descendants included, in document order.
    std::string full_text(Element const& element) const;

private:
    std::vector<Element> m_elements;
    std::vector<std::string> m_texts;
};

}
