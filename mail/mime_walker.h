#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A raw message as harvesting reads it: the decoded Subject and From, and every MIME
// node in walk order (the root, then each container before its children, message/rfc822
// parts followed by the forwarded message's own nodes) with transfer-decoded payloads.
// Header texts are decoded here with our own charset table, not the MIME library's.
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

struct MimeNode {
    std::string content_type;        // lower-case "type/subtype"
    std::string charset;             // the declared charset label, empty when none
    std::string content_disposition; // the header text, unfolded; empty when absent
    // Content-Disposition filename, else Content-Type name; decoded. None when the
    // node names no file.
    std::optional<std::string> filename;
    // Transfer-decoded content of a leaf; empty for containers.
    std::string payload;
    bool container { false }; // multipart or message/rfc822
    size_t depth { 0 };
};

struct ParsedMessage {
    bool parse_success { false };
    std::string subject;  // decoded
    std::string raw_from; // unfolded, as written
    MailAddress from;
    std::string sender;   // format_sender(from)
    std::string raw_date; // unfolded, as written
    std::vector<MimeNode> nodes;
    UnknownCharsets unknown_charsets;
    // The walk stopped short of the whole tree (the nodes walked are kept).
    bool node_limit_reached { false };  // parts beyond max_nodes were not walked
    bool depth_limit_reached { false }; // parts nested deeper than max_depth were not walked
};

// Limits on what one message may make the walker do.
struct MimeWalkLimits {
    size_t max_nodes { 10000 };
    size_t max_depth { 64 };
};

// Never throws for hostile input: a message the MIME library cannot read has
// parse_success false and no nodes.
ParsedMessage parse_mime_message(std::string_view raw, MimeWalkLimits const& limits = {});

}
