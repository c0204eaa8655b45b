#include "mail/mime_normalizer.h"

#include "core/ascii.h"
#include "mail/mail_headers.h"

#include <vector>

namespace tallywick::mail {

namespace {

// Multiparts nested deeper than this have their boundaries left untracked: the walk
// goes far less deep, and the bound keeps a hostile nesting linear.
constexpr size_t MAX_TRACKED_BOUNDARIES = 256;
// A folded Content-Type longer than this is not read further for its boundary.
constexpr size_t MAX_TRACKED_HEADER = 64 * 1024;

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

bool whitespace_only(std::string_view text)
{
    for (char c : text) {
        if (!is_wsp(c))
            return false;
    }
    return true;
}

std::string_view trim_wsp(std::string_view text)
{
    while (!text.empty() && is_wsp(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_wsp(text.back()))
        text.remove_suffix(1);
    return text;
}

// The length of the field name when the line is a header field: bytes other than
// controls, space and the colon (8-bit names are kept as GMime keeps them), then
// optional white space, then the colon. Zero otherwise.
size_t header_name_length(std::string_view text)
{
    auto name_byte = [](unsigned char c) { return c > 0x20 && c != 0x7F && c != ':'; };
    size_t i = 0;
    while (i < text.size() && name_byte(static_cast<unsigned char>(text[i])))
        ++i;
    size_t name = i;
    while (i < text.size() && is_wsp(text[i]))
        ++i;
    return (name > 0 && i < text.size() && text[i] == ':') ? name : 0;
}

// The fields of one header block that decide what follows it.
class HeaderBlock {
public:
    void add_field(std::string_view text, size_t name_length)
    {
        std::string name = core::ascii_lower(text.substr(0, name_length));
        std::string_view value = text.substr(text.find(':') + 1);
        if (name == "content-type") {
            m_current = &m_content_type;
        } else if (name == "content-transfer-encoding") {
            m_current = &m_transfer_encoding;
        } else {
            m_current = nullptr;
            return;
        }
        // The last one wins, as GMime reads it.
        m_current->assign(value.substr(0, MAX_TRACKED_HEADER));
    }

    void continue_field(std::string_view text)
    {
        if (m_current && m_current->size() < MAX_TRACKED_HEADER)
            m_current->append(" ").append(text.substr(0, MAX_TRACKED_HEADER - m_current->size()));
    }

    // "type/subtype" as written, lower case.
    std::string mime_type() const
    {
        std::string_view value = m_content_type;
        return core::ascii_lower(trim_wsp(value.substr(0, value.find(';'))));
    }

    std::string boundary() const { return header_parameter(m_content_type, "boundary").value_or(""); }

    bool identity_encoding() const
    {
        std::string encoding = core::ascii_lower(trim_wsp(m_transfer_encoding));
        return encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary";
    }

private:
    std::string m_content_type;
    std::string m_transfer_encoding;
    std::string* m_current { nullptr };
};

enum class Delimiter { None, Open, Close };

// Whether the line (without its line end) is "--boundary" or "--boundary--", trailing
// white space allowed, as GMime matches them.
Delimiter delimiter_of(std::string_view text, std::string_view boundary)
{
    if (text.size() < boundary.size() + 2 || !text.starts_with("--") || text.substr(2, boundary.size()) != boundary)
        return Delimiter::None;
    std::string_view rest = text.substr(2 + boundary.size());
    if (whitespace_only(rest))
        return Delimiter::Open;
    if (rest.starts_with("--") && whitespace_only(rest.substr(2)))
        return Delimiter::Close;
    return Delimiter::None;
}

class Normalizer {
public:
    explicit Normalizer(std::string_view raw)
        : m_raw(raw)
    {
        m_out.reserve(raw.size() + 64);
    }

    std::string run()
    {
        size_t pos = 0;
        while (pos < m_raw.size()) {
            if (!m_in_header && m_boundaries.empty()) {
                // No header block can follow: the rest is body, copied as it is.
                m_out.append(m_raw.substr(pos));
                pos = m_raw.size();
                break;
            }
            size_t newline = m_raw.find('\n', pos);
            size_t end = newline == std::string_view::npos ? m_raw.size() : newline + 1;
            Line line { m_raw.substr(pos, end - pos), {}, pos };
            line.text = line.whole;
            if (line.text.ends_with('\n'))
                line.text.remove_suffix(1);
            if (line.text.ends_with('\r'))
                line.text.remove_suffix(1);
            pos = end;
            if (m_in_header && header_line(line))
                continue;
            body_line(line);
        }
        if (m_in_header)
            flush_stray_lines("\r\n");
        return std::move(m_out);
    }

private:
    struct Line {
        std::string_view whole; // with its line end
        std::string_view text;  // without it
        size_t offset;
        std::string_view ending() const
        {
            std::string_view end = whole.substr(text.size());
            return end.empty() ? std::string_view("\r\n") : end;
        }
    };

    // Handles a line of a header block; false when the line is the body's first.
    bool header_line(Line const& line)
    {
        std::string_view text = line.text;
        if (text.empty()) {
            flush_stray_lines(line.ending());
            m_out.append(line.whole);
            end_block();
            return true;
        }
        if (line.offset == 0 && text.starts_with("From ")) {
            m_out.append(line.whole);
            return true;
        }
        if (is_wsp(text.front())) {
            if (!m_any_header) {
                // Folded onto nothing: held until it is known whether headers follow.
                if (m_stray_end == 0)
                    m_stray_begin = line.offset;
                m_stray_end = line.offset + line.whole.size();
                return true;
            }
            if (whitespace_only(text)) {
                m_out.append(line.ending());
                end_block();
                return true;
            }
            m_out.append(line.whole);
            m_block.continue_field(text);
            return true;
        }
        if (size_t name = header_name_length(text)) {
            m_stray_begin = m_stray_end = 0; // headers follow: dropped
            m_out.append(line.whole);
            m_block.add_field(text, name);
            m_any_header = true;
            return true;
        }
        if (!flush_stray_lines(line.ending()))
            m_out.append(line.ending());
        end_block();
        return false;
    }

    // Lines folded onto nothing that no header followed: the body starts with them,
    // after an empty header block. False when there were none.
    bool flush_stray_lines(std::string_view ending)
    {
        if (m_stray_end == 0)
            return false;
        m_out.append(ending);
        m_out.append(m_raw.substr(m_stray_begin, m_stray_end - m_stray_begin));
        m_stray_begin = m_stray_end = 0;
        return true;
    }

    void body_line(Line const& line)
    {
        std::string_view text = line.text;
        m_out.append(line.whole);
        if (!text.starts_with("--"))
            return;
        for (size_t i = m_boundaries.size(); i-- > 0;) {
            Delimiter delimiter = delimiter_of(text, m_boundaries[i]);
            if (delimiter == Delimiter::None)
                continue;
            // Multiparts inside this one end with it.
            m_boundaries.resize(delimiter == Delimiter::Open ? i + 1 : i);
            if (delimiter == Delimiter::Open)
                begin_block();
            return;
        }
    }

    void begin_block()
    {
        m_in_header = true;
        m_any_header = false;
        m_stray_begin = m_stray_end = 0;
        m_block = HeaderBlock();
    }

    void end_block()
    {
        m_in_header = false;
        std::string type = m_block.mime_type();
        if (type.starts_with("multipart/")) {
            std::string boundary = m_block.boundary();
            if (!boundary.empty() && m_boundaries.size() < MAX_TRACKED_BOUNDARIES)
                m_boundaries.push_back(std::move(boundary));
        } else if ((type == "message/rfc822" || type == "message/news" || type == "message/global")
            && m_block.identity_encoding()) {
            begin_block(); // the forwarded message's own header block
        }
    }

    std::string_view m_raw;
    std::string m_out;
    std::vector<std::string> m_boundaries; // open multiparts, outermost first
    bool m_in_header { true };
    bool m_any_header { false };
    // Lines folded onto nothing at the start of the block, [begin, end) of m_raw.
    size_t m_stray_begin { 0 };
    size_t m_stray_end { 0 };
    HeaderBlock m_block;
};

}

std::string normalize_mime_bytes(std::string_view raw)
{
    return Normalizer(raw).run();
}

}
