#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Mail header texts as harvesting reads them from strangers' mail: encoded words
// (RFC 2047), parameter continuations (RFC 2231), the From address and folding, decoded
// with our own charset table. Never throws on hostile bytes.
namespace tallywick::mail {

// Charset labels met while decoding that the alias table does not know; they were
// decoded as UTF-8 when valid, else GB18030.
using UnknownCharsets = std::vector<std::string>;

// An unstructured header (Subject, a display name, a file name): RFC 2047 encoded
// words in their charsets, adjacent words of one charset joined before decoding (senders
// split multibyte characters across words), undeclared 8-bit text as UTF-8 when
// valid, else GB18030; folding removed. Bad bytes become U+FFFD.
std::string decode_header_text(std::string_view raw, UnknownCharsets* unknown = nullptr);

// A header value with folding (CRLF or LF followed by white space) removed and
// surrounding white space trimmed; bytes kept as they are.
std::string unfold_header(std::string_view raw);

struct MailAddress {
    std::string display_name; // decoded
    std::string address;      // bare address as written, empty when none was found
};

// The address is taken from the raw header before any display name is decoded, so an
// encoded name cannot pose as the address.
MailAddress parse_from_header(std::string_view raw, UnknownCharsets* unknown = nullptr);
// "display <address>", the address alone, or the display name alone.
std::string format_sender(MailAddress const& address);

// A parameter of a structured header (Content-Type, Content-Disposition), by name in
// any case: RFC 2231 continuations ("name*0*=", "name*1=") joined and decoded in their
// declared charset, the extended form preferred over the plain one, RFC 2047 words in
// a plain value decoded. None when the header has no such parameter.
std::optional<std::string> header_parameter(std::string_view raw_header, std::string_view name,
    UnknownCharsets* unknown = nullptr);

// Header white space (space, tab, CR, LF) trimmed from both ends.
std::string trim_header_space(std::string_view text);

}
