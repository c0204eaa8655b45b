// The text and JSON of a pinned transport's response: the body decoded by its
// declared charset.

#include "net/pinned_http_transport.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <iconv.h>

#include <cerrno>

namespace tallywick::net {

namespace {

// Finds the charset value in a Content-Type, lower-cased and without quotes, or an empty string
// when there is none: Text/HTML; Charset="UTF-8"; x=1 gives utf-8. The lower case matters because
// text() compares the result with lower-case names.
std::string charset_of(std::string const& content_type)
{
    std::string lower = core::ascii_lower(content_type);
    auto position = lower.find("charset=");
    if (position == std::string::npos)
        return {};
    std::string value = lower.substr(position + 8);
    auto end = value.find(';');
    if (end != std::string::npos)
        value.resize(end);
    value = core::python_strip(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Each Latin-1 byte equals its code point, so no input is undecodable: 0xE9 becomes the two bytes
// 0xC3 0xA9.
std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        core::append_utf8(out, c);
    return out;
}

// Decodes with iconv; an undecodable byte becomes U+FFFD and decoding goes on.
std::optional<std::string> decode_with_iconv(std::string_view bytes, std::string const& charset)
{
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    std::string input(bytes);
    char* in = input.data();
    size_t in_left = input.size();
    char buffer[8192];
    while (in_left > 0) {
        char* out_ptr = buffer;
        size_t out_left = sizeof buffer;
        size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, sizeof buffer - out_left);
        if (rc == static_cast<size_t>(-1)) {
            // E2BIG just means the buffer filled up; iconv has moved in and in_left past what it
            // converted, so the loop resumes there.
            if (errno == E2BIG)
                continue;
            out += "\xEF\xBF\xBD";
            // Skipping one byte guarantees progress, also when the input ends in the middle of a
            // character.
            ++in;
            --in_left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    // A stateful charset can hold output back until the end; a call without input flushes it.
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    iconv_close(cd);
    return out;
}

}

std::string PinnedHttpResponse::text() const
{
    std::string content_type = headers.value_or("Content-Type", "");
    std::string charset = charset_of(content_type);
    // With no charset, text/ types are read as Latin-1 and the rest, such as application/json, as
    // UTF-8.
    if (charset.empty()) {
        std::string mime = core::ascii_lower(core::python_strip(content_type.substr(0, content_type.find(';'))));
        if (mime.rfind("text/", 0) == 0)
            return latin1_to_utf8(content);
        return core::sanitize_utf8(content);
    }
    if (charset == "utf-8" || charset == "utf8")
        return core::sanitize_utf8(content);
    if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1")
        return latin1_to_utf8(content);
    // A charset that iconv does not know falls through to the UTF-8 reading below instead of
    // failing.
    if (auto decoded = decode_with_iconv(content, charset))
        return core::sanitize_utf8(*decoded);
    return core::sanitize_utf8(content);
}

core::Json PinnedHttpResponse::json() const
{
    return core::parse_json(text());
}

}
