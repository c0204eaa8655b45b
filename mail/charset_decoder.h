#pragma once

#include <optional>
#include <string>
#include <string_view>

// Text of strangers' mail to UTF-8. Charset labels go through one fixed alias table:
// Chinese senders label GBK text as gb2312 (and worse), so every GB label decodes as
// GB18030, its superset. A message never fails because of its label: an unknown one
// decodes as UTF-8 when the bytes are valid UTF-8, else as GB18030.
namespace tallywick::mail {

enum class UndecodableBytes {
    Drop,    // bodies: bytes that do not decode are left out
    Replace, // header words and names: each becomes U+FFFD
};

// The decoder name (iconv) of a label through the alias table: lower-cased, spaces
// and quotes trimmed. "auto" for the ASCII labels (UTF-8 when valid, else GB18030);
// none for an unknown or empty label.
std::optional<std::string> canonical_charset(std::string_view label);

struct DecodedText {
    std::string text;
    // False when the label was given but is not in the table (the caller records it).
    bool label_known { true };
    // The decoder used ("GB18030", "UTF-8", ...).
    std::string decoder;
};

// Bytes in the labelled charset as UTF-8. An empty label is undeclared text.
DecodedText decode_charset(std::string_view bytes, std::string_view label,
    UndecodableBytes undecodable = UndecodableBytes::Drop);

// Undeclared 8-bit text: UTF-8 when valid, else GB18030.
std::string decode_undeclared(std::string_view bytes, UndecodableBytes undecodable = UndecodableBytes::Replace);

// A label made safe to record in a diagnostic: printable ASCII only, at most 40 bytes.
std::string loggable_charset_label(std::string_view label);

}
