/*
 * Turns raw message bytes into decoded top-level headers and a flat list of MIME nodes. The bytes
 * are normalised, parsed by GMime, and the resulting tree is walked with an explicit stack under
 * node and depth limits. GMime supplies the structure and the raw header values, while header text
 * is decoded by this project's own functions, which collect unknown charsets in the result. When
 * GMime returns no message, the raw bytes become a single text node.
 */
#include "mail/mime_walker.h"

#include "core/ascii.h"
#include "mail/charset_decoder.h"
#include "mail/mime_normalizer.h"
#include "mail/transfer_decoding.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tallywick::mail {

using core::ascii_lower;

namespace {

// Returns the first field whose name matches, ignoring case. A missing field and an empty one both
// give an empty string, so callers that must tell them apart also ask has_header.
std::string header_raw_value(GMimeObject* object, char const* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list)
        return {};
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        char const* header_name = g_mime_header_get_name(header);
        if (header_name && g_ascii_strcasecmp(header_name, name) == 0) {
            char const* raw = g_mime_header_get_raw_value(header);
            return raw ? std::string(raw) : std::string();
        }
    }
    return {};
}

bool has_header(GMimeObject* object, char const* name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    return list && g_mime_header_list_contains(list, name);
}

void ensure_gmime()
{
    // The flag makes concurrent first calls wait for a single g_mime_init.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template<typename T>
struct GObjectUnref {
    void operator()(T* object) const
    {
        if (object)
            g_object_unref(object);
    }
};

std::string memory_stream_bytes(GMimeStream* stream)
{
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!bytes || bytes->len == 0)
        return {};
    // Copied out, because the byte array belongs to the stream and goes away with it.
    return std::string(reinterpret_cast<char const*>(bytes->data), bytes->len);
}

std::string decoded_content(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    std::unique_ptr<GMimeStream, GObjectUnref<GMimeStream>> out(g_mime_stream_mem_new());
    // GMime's base64 decoder drops a last group that lacks its padding; ours does not.
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    if (encoded && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
        // Writing the wrapper's underlying stream copies the base64 text still encoded, where
        // writing the wrapper itself would decode it. The reset makes the copy start at the first
        // byte wherever the stream was left.
        if (g_mime_stream_reset(encoded) < 0 || g_mime_stream_write_to_stream(encoded, out.get()) < 0)
            return {};
        return decode_base64_body(memory_stream_bytes(out.get()));
    }
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0)
        return {};
    return memory_stream_bytes(out.get());
}

// Whether a Content-Type value names a "type/subtype"; MIME reads anything else
// (no slash, an empty side, an empty header) as text/plain, where GMime would make it
// application/octet-stream and its text would never be read.
bool names_mime_type(std::string_view value)
{
    // Parameters are cut off first, so a slash inside one does not count. "text/html; charset=x"
    // leaves "text/html" and passes; "text; name=a/b" leaves "text" and fails, as does "text/"
    // with its blank right side.
    std::string_view type = value.substr(0, value.find(';'));
    size_t slash = type.find('/');
    if (slash == std::string_view::npos)
        return false;
    auto blank = [](std::string_view side) {
        return side.find_first_not_of(" \t\r\n") == std::string_view::npos;
    };
    return !blank(type.substr(0, slash)) && !blank(type.substr(slash + 1));
}

// GMime refused even the normalised bytes (normalize_mime_bytes leaves it no form
// known to refuse): they are one undeclared text part, never an unreadable message.
MimeNode whole_message_as_text(std::string_view raw)
{
    MimeNode node;
    node.content_type = "text/plain";
    node.payload = std::string(raw);
    return node;
}

}

ParsedMessage parse_mime_message(std::string_view raw, MimeWalkLimits const& limits)
{
    ensure_gmime();
    ParsedMessage result;
    // Empty input returns with no nodes and both parse_success and read_as_text false.
    if (raw.empty())
        return result;

    std::unique_ptr<GMimeMessage, GObjectUnref<GMimeMessage>> message;
    {
        std::string normal = normalize_mime_bytes(raw);
        std::unique_ptr<GMimeStream, GObjectUnref<GMimeStream>> stream(
            g_mime_stream_mem_new_with_buffer(normal.data(), normal.size()));
        std::unique_ptr<GMimeParser, GObjectUnref<GMimeParser>> parser(g_mime_parser_new_with_stream(stream.get()));
        g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
        message.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    }
    if (!message) {
        // The node takes the bytes as received, not the normalised copy.
        result.nodes.push_back(whole_message_as_text(raw));
        result.read_as_text = true;
        return result;
    }
    result.parse_success = true;

    GMimeObject* top = GMIME_OBJECT(message.get());
    result.subject = trim_header_space(decode_header_text(header_raw_value(top, "Subject"), &result.unknown_charsets));
    result.raw_from = unfold_header(header_raw_value(top, "From"));
    result.from = parse_from_header(result.raw_from, &result.unknown_charsets);
    result.sender = format_sender(result.from);
    result.raw_date = unfold_header(header_raw_value(top, "Date"));

    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    // A last-in, first-out stack of nodes still to visit, each with its depth. Using it instead of
    // recursion keeps hostile nesting off the call stack.
    std::vector<std::pair<GMimeObject*, size_t>> pending;
    if (root)
        pending.emplace_back(root, 0);
    else
        result.nodes.push_back(whole_message_as_text("")); // headers and no body
    while (!pending.empty() && result.nodes.size() < limits.max_nodes) {
        // The pair is copied before the pop, since pushing children below may overwrite or
        // reallocate its slot.
        auto [object, depth] = pending.back();
        pending.pop_back();

        MimeNode node;
        node.depth = depth;
        std::string content_type_raw = header_raw_value(object, "Content-Type");
        if (GMimeContentType* type = g_mime_object_get_content_type(object)) {
            char* mime_type = g_mime_content_type_get_mime_type(type);
            if (mime_type) {
                node.content_type = ascii_lower(mime_type);
                g_free(mime_type);
            }
        }
        // The has_header test matters: an absent header also reads as empty, which names_mime_type
        // rejects, yet then the type GMime assigned to the part must stand. Only a header that is
        // present and malformed is forced to text/plain.
        if (node.content_type.empty() || (has_header(object, "Content-Type") && !names_mime_type(content_type_raw)))
            node.content_type = "text/plain";
        if (auto charset = header_parameter(content_type_raw, "charset"))
            node.charset = *charset;
        if (has_header(object, "Content-Disposition")) {
            node.content_disposition
                = decode_undeclared(unfold_header(header_raw_value(object, "Content-Disposition")));
        }
        std::optional<std::string> filename = header_parameter(node.content_disposition, "filename",
            &result.unknown_charsets);
        // An empty filename counts as none, so filename="" with name="a.pdf" gives "a.pdf".
        if (!filename || filename->empty())
            filename = header_parameter(content_type_raw, "name", &result.unknown_charsets);
        if (filename && !filename->empty())
            node.filename = std::move(filename);

        if (GMIME_IS_MULTIPART(object)) {
            node.container = true;
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            // The limit is inclusive: with max_depth 64, a container at depth 63 still has its
            // children walked at 64, while one at 64 is kept without them.
            if (depth + 1 <= limits.max_depth) {
                // Pushed last to first so that they pop first to last. For parts A and B, A is on
                // top, and anything inside A is pushed above B, so A's whole subtree is listed
                // before B.
                for (int i = count - 1; i >= 0; --i) {
                    if (GMimeObject* child = g_mime_multipart_get_part(multipart, i))
                        pending.emplace_back(child, depth + 1);
                }
            } else if (count > 0) {
                // Set only when something was left out; an empty multipart at the limit loses
                // nothing.
                result.depth_limit_reached = true;
            }
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            node.container = true;
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            // A forwarded part with no message or no body inside stays a childless container and
            // raises no limit flag.
            if (GMimeObject* inner_root = inner ? g_mime_message_get_mime_part(inner) : nullptr) {
                if (depth + 1 <= limits.max_depth)
                    pending.emplace_back(inner_root, depth + 1);
                else
                    result.depth_limit_reached = true;
            }
        } else if (GMIME_IS_PART(object)) {
            node.payload = decoded_content(GMIME_PART(object));
        }
        result.nodes.push_back(std::move(node));
    }
    // Leftover entries mean the node limit ended the loop. A tree of exactly max_nodes nodes
    // empties the stack and is not flagged.
    result.node_limit_reached = !pending.empty();
    return result;
}

}
