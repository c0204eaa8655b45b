#pragma once

#include "mail/mail_headers.h"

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
    // The MIME library read the message (after normalize_mime_bytes).
    bool parse_success { false };
    // It could not: the bytes are the one text/plain node.
    bool read_as_text { false };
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

// Never throws for hostile input. The bytes go through normalize_mime_bytes first; a
// message the MIME library still cannot read has parse_success false and is one
// undeclared text part (read_as_text); only empty bytes give no node.
ParsedMessage parse_mime_message(std::string_view raw, MimeWalkLimits const& limits = {});

}
