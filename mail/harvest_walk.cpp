// The walk of one message: body text from its text and HTML parts, the links of its
// HTML, and the parts that name a file.

#include "mail/harvest_phases.h"

#include "core/ascii.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "mail/charset_decoder.h"
#include "net/url_trace_sanitizer.h"

namespace tallywick::mail {

using core::Json;

// One pass over the parsed nodes fills every result. A part can serve twice: a text/plain part
// that also names a file and is not marked as an attachment adds to the body text and is queued as
// a file. Payloads are emptied as the loop goes, so the message cannot be walked a second time.
MessageWalk walk_message(WalkInput const& in)
{
    ParsedMessage& parsed = in.message;
    MessageWalk walk;
    // Starts from the labels the parsed message already carries; decoding the text parts below
    // adds its own, and the last loop reports them together.
    UnknownCharsets unknown_charsets = std::move(parsed.unknown_charsets);
    // The newline goes only between pieces that are not empty, so "a", "" and "b" give two lines,
    // not three.
    auto append_body = [&walk](std::string const& text) {
        if (text.empty())
            return;
        if (!walk.body_text.empty())
            walk.body_text += '\n';
        walk.body_text += text;
    };
    auto decode_text_part = [&unknown_charsets](MimeNode const& node) {
        DecodedText decoded = decode_charset(node.payload, node.charset, UndecodableBytes::Drop);
        if (!decoded.label_known)
            unknown_charsets.push_back(loggable_charset_label(node.charset));
        // The text is a member of a local object, so without the move it would be copied.
        return std::move(decoded.text);
    };
    if (parsed.read_as_text) {
        Json event = Json::object();
        event["event"] = "mime_read_as_text";
        event["email_id"] = std::string(in.uid);
        // This size has to be read here, because the loop below empties the payloads.
        event["raw_bytes_len"] = parsed.nodes.empty() ? 0 : parsed.nodes.front().payload.size();
        in.diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_warning("No MIME structure found: message read as one text part");
    }
    if (parsed.node_limit_reached || parsed.depth_limit_reached) {
        Json event = Json::object();
        event["event"] = "mime_walk_bounded";
        event["email_id"] = std::string(in.uid);
        event["mime_part_count"] = parsed.nodes.size();
        event["node_limit_reached"] = parsed.node_limit_reached;
        event["depth_limit_reached"] = parsed.depth_limit_reached;
        event["max_nodes"] = in.mime_limits.max_nodes;
        event["max_depth"] = in.mime_limits.max_depth;
        in.diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_warning("MIME structure walked only to its bounds: " + std::to_string(parsed.nodes.size()) + " parts");
    }
    // HTML bytes the parser may still read for this message.
    size_t html_budget = in.html_limits.max_bytes;
    for (MimeNode& node : parsed.nodes) {
        // The word may stand anywhere in the value and in any letter case, as in "Attachment;
        // filename=a.txt". Such a part stays out of the body text even when its type is text.
        bool attachment_disposition
            = core::ascii_lower(node.content_disposition).find("attachment") != std::string::npos;
        if (!node.container && !attachment_disposition && node.content_type == "text/plain") {
            append_body(decode_text_part(node));
        } else if (!node.container && !attachment_disposition && node.content_type == "text/html") {
            std::string markup = decode_text_part(node);
            HtmlLimits limits = in.html_limits;
            // The byte limit covers the message, not each part. With a limit of 1,000,000, a first
            // part of 900,000 bytes leaves 100,000; a second of 150,000 is then cut, which sets
            // the budget to 0. When nothing was cut, the markup was no larger than the budget, so
            // the subtraction cannot wrap.
            limits.max_bytes = html_budget;
            HtmlBody html = parse_html_body(markup, limits);
            html_budget = html.truncated ? 0 : html_budget - markup.size();
            if (html.bounded()) {
                Json event = Json::object();
                event["event"] = "html_body_bounded";
                event["email_id"] = std::string(in.uid);
                event["html_bytes"] = markup.size();
                event["parsed_bytes"] = html.parsed_bytes;
                event["truncated"] = html.truncated;
                event["flattened_tags"] = html.flattened_tags;
                in.diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, event);
                core::log_warning("HTML body read within its bounds: " + std::to_string(markup.size()) + " bytes, "
                    + std::to_string(html.flattened_tags) + " tags left out");
            }
            // Frees the decoded markup before the body text grows; the event above still needed
            // its size.
            markup.clear();
            markup.shrink_to_fit();
            append_body(html.text);
            for (HtmlLink const& link : html.links) {
                std::string href = core::python_strip(link.href);
                if (href.empty())
                    continue;
                std::string normalized = in.normalizer.normalize(href);
                if (normalized != href) {
                    core::log_info("Normalized embedded invoice link: " + net::sanitize_url_for_log(href) + " -> "
                        + net::sanitize_url_for_log(normalized));
                }
                // The normalised URL is moved only now because the log lines above read it.
                // Repeated links are kept as separate entries.
                walk.links.emplace_back(std::move(normalized), core::unicode_lower(core::python_strip(link.anchor_text)));
            }
        }
        if (node.filename) {
            // The size must be recorded before the payload is moved into the queue below. A part
            // without bytes is listed here but not queued.
            walk.file_parts.push_back(
                AttachmentPart { *node.filename, node.content_type, node.content_disposition, node.payload.size() });
            if (!node.payload.empty()) {
                QueuedFile file;
                file.filename = *node.filename;
                file.payload = std::move(node.payload);
                file.content_type = node.content_type;
                file.content_disposition = node.content_disposition;
                walk.attachments.push_back(std::move(file));
            }
        }
        // Covers parts that were not queued, and gives a moved-from payload a definite empty
        // state.
        node.payload.clear();
        node.payload.shrink_to_fit();
    }
    for (std::string const& label : unknown_charsets) {
        Json event = Json::object();
        event["event"] = "charset_label_unknown";
        event["email_id"] = std::string(in.uid);
        event["charset_label"] = label;
        in.diagnostics.append(EXTRACT_DIAGNOSTICS_FILE, event);
        core::log_warning("Unknown charset label decoded as UTF-8 or GB18030: " + printable_for_log(label));
    }
    return walk;
}

}
