/*
 * Turns mail bytes of a declared or unknown charset into UTF-8. decode_charset maps the label
 * through ALIASES to an iconv decoder name; an unlisted, empty or ASCII label leads to
 * decode_auto, which chooses between UTF-8 and GB18030 by looking at the bytes. The conversion
 * itself happens in convert, which carries on past bad bytes, so a damaged message still gives
 * text. Input that is already valid UTF-8 is copied unchanged on the UTF-8 and automatic paths.
 */
#include "mail/charset_decoder.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <array>
#include <cerrno>
#include <iconv.h>
#include <utility>

namespace tallywick::mail {

namespace {

// A marker, not an iconv name: decode_charset must catch it before convert. ASCII labels carry it
// so that 8-bit bytes under them are still decoded.
constexpr char AUTO[] = "auto";

struct Alias {
    std::string_view label;
    std::string_view decoder;
};

// Labels as they appear in mail, lower case. Anything else is unknown.
constexpr Alias ALIASES[] = {
    // Every GB label is read as GB18030: GBK text labelled gb2312 is the norm.
    { "gb18030", "GB18030" }, { "gbk", "GB18030" }, { "gb2312", "GB18030" }, { "cp936", "GB18030" },
    { "x-gbk", "GB18030" }, { "euc-cn", "GB18030" }, { "x-euc-cn", "GB18030" }, { "gb_2312", "GB18030" },
    { "gb_2312-80", "GB18030" }, { "csgb2312", "GB18030" }, { "chinese", "GB18030" }, { "ms936", "GB18030" },
    { "windows-936", "GB18030" }, { "iso-ir-58", "GB18030" }, { "csiso58gb231280", "GB18030" },
    { "x-gb2312", "GB18030" }, { "gb-2312", "GB18030" }, { "gb18030-2000", "GB18030" },
    { "utf-8", "UTF-8" }, { "utf8", "UTF-8" }, { "unicode-1-1-utf-8", "UTF-8" }, { "x-unicode20utf8", "UTF-8" },
    { "utf-16", "UTF-16" }, { "utf-16le", "UTF-16LE" }, { "utf-16be", "UTF-16BE" },
    { "utf-7", "UTF-7" }, { "unicode-1-1-utf-7", "UTF-7" }, { "x-unicode-2-0-utf-7", "UTF-7" },
    { "us-ascii", AUTO }, { "ascii", AUTO }, { "ansi_x3.4-1968", AUTO }, { "iso646-us", AUTO },
    { "us", AUTO }, { "csascii", AUTO }, { "cp367", AUTO },
    { "big5", "CP950" }, { "cp950", "CP950" }, { "x-x-big5", "CP950" }, { "csbig5", "CP950" },
    { "cn-big5", "CP950" }, { "big5-hkscs", "BIG5-HKSCS" },
    // ISO-8859-1 text from mail clients is Windows-1252 in practice (as browsers read it).
    { "iso-8859-1", "CP1252" }, { "iso8859-1", "CP1252" }, { "iso_8859-1", "CP1252" }, { "latin1", "CP1252" },
    { "iso-8859-2", "ISO-8859-2" }, { "iso-8859-3", "ISO-8859-3" }, { "iso-8859-4", "ISO-8859-4" },
    { "iso-8859-5", "ISO-8859-5" }, { "iso-8859-6", "ISO-8859-6" }, { "iso-8859-7", "ISO-8859-7" },
    { "iso-8859-8", "ISO-8859-8" }, { "iso-8859-8-i", "ISO-8859-8" }, { "iso-8859-9", "ISO-8859-9" },
    { "iso-8859-10", "ISO-8859-10" }, { "iso-8859-11", "ISO-8859-11" }, { "iso-8859-13", "ISO-8859-13" },
    { "iso-8859-14", "ISO-8859-14" }, { "iso-8859-15", "ISO-8859-15" }, { "iso-8859-16", "ISO-8859-16" },
    { "windows-1250", "CP1250" }, { "windows-1251", "CP1251" }, { "windows-1252", "CP1252" },
    { "windows-1253", "CP1253" }, { "windows-1254", "CP1254" }, { "windows-1255", "CP1255" },
    { "windows-1256", "CP1256" }, { "windows-1257", "CP1257" }, { "windows-1258", "CP1258" },
    { "cp1250", "CP1250" }, { "cp1251", "CP1251" }, { "cp1252", "CP1252" }, { "cp1253", "CP1253" },
    { "cp1254", "CP1254" }, { "cp1255", "CP1255" }, { "cp1256", "CP1256" }, { "cp1257", "CP1257" },
    { "cp1258", "CP1258" },
    { "shift_jis", "CP932" }, { "shift-jis", "CP932" }, { "sjis", "CP932" }, { "windows-31j", "CP932" },
    { "cp932", "CP932" }, { "euc-jp", "EUC-JP" }, { "iso-2022-jp", "ISO-2022-JP" },
    { "euc-kr", "CP949" }, { "ks_c_5601-1987", "CP949" }, { "cp949", "CP949" },
    { "koi8-r", "KOI8-R" }, { "koi8-u", "KOI8-U" },
};

// Table labels are lower case and compared whole, so quotes and blanks around a header value have
// to go first: "GBK" in quotes becomes gbk.
std::string normalize_label(std::string_view label)
{
    size_t begin = 0;
    size_t end = label.size();
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\r' || c == '\n'; };
    while (begin < end && trimmed(label[begin]))
        ++begin;
    while (end > begin && trimmed(label[end - 1]))
        --end;
    return core::ascii_lower(label.substr(begin, end - begin));
}

void append_replacement(std::string& out, UndecodableBytes undecodable)
{
    if (undecodable == UndecodableBytes::Replace)
        out += "\xEF\xBF\xBD";
}

// Converts with iconv; a byte that does not decode is dropped or replaced and the
// conversion goes on after it.
std::string convert(std::string_view bytes, char const* decoder, UndecodableBytes undecodable)
{
    iconv_t cd = iconv_open("UTF-8", decoder);
    if (cd == iconv_t(-1))
        return core::sanitize_utf8(bytes); // the table names only decoders glibc has
    std::string out;
    // Half as much again covers two-byte GB characters that take three bytes in UTF-8; it is only
    // a hint, and out can grow past it.
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    std::array<char, 8192> buffer {};
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        size_t out_left = buffer.size();
        size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        // Even when iconv stops early, the buffer holds what it converted up to that point, so the
        // output is kept before the result is examined.
        out.append(buffer.data(), size_t(out_ptr - buffer.data()));
        if (rc != size_t(-1))
            continue;
        // The buffer is full, the input is not bad: in and in_left already stand past the
        // converted part, and the next pass goes on with an empty buffer.
        if (errno == E2BIG)
            continue;
        // EILSEQ or an incomplete sequence (EINVAL, only at the end): skip one byte.
        append_replacement(out, undecodable);
        // iconv leaves in at the start of the bad sequence, and moving by a single byte loses
        // little: 41 FF 42 read as UTF-8 gives A, then one replacement or nothing, then B.
        ++in;
        --in_left;
        // Puts the converter back in its initial state; in ISO-2022-JP the bytes that follow count
        // as ASCII until the next escape sequence.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* out_ptr = buffer.data();
    size_t out_left = buffer.size();
    iconv(cd, nullptr, nullptr, &out_ptr, &out_left); // flush shift states (ISO-2022, UTF-7)
    out.append(buffer.data(), size_t(out_ptr - buffer.data()));
    iconv_close(cd);
    return out;
}

bool is_ascii(std::string_view bytes)
{
    for (unsigned char c : bytes) {
        if (c >= 0x80)
            return false;
    }
    return true;
}

std::string decode_auto(std::string_view bytes, UndecodableBytes undecodable, std::string& decoder)
{
    // UTF-8 is tested first because its rules are strict and GB text seldom meets them, whereas
    // GB18030 would turn much UTF-8 into wrong characters. Undeclared ISO-2022-JP or UTF-7
    // consists of ASCII bytes and so comes back unconverted.
    if (is_ascii(bytes) || core::is_valid_utf8(bytes)) {
        decoder = "UTF-8";
        return std::string(bytes);
    }
    decoder = "GB18030";
    return convert(bytes, "GB18030", undecodable);
}

}

// Empty and unlisted labels both give nothing, and an ASCII label gives "auto", so a caller cannot
// hand every result to iconv.
std::optional<std::string> canonical_charset(std::string_view label)
{
    std::string normal = normalize_label(label);
    if (normal.empty())
        return std::nullopt;
    for (auto const& alias : ALIASES) {
        if (alias.label == normal)
            return std::string(alias.decoder);
    }
    return std::nullopt;
}

DecodedText decode_charset(std::string_view bytes, std::string_view label, UndecodableBytes undecodable)
{
    DecodedText result;
    std::optional<std::string> decoder = canonical_charset(label);
    if (!decoder) {
        // A missing label does not count as an unknown one. Both arrive here without a decoder, so
        // the label is normalised again to tell them apart: "x-foo" gives false, a blank label
        // true.
        result.label_known = normalize_label(label).empty();
        result.text = decode_auto(bytes, undecodable, result.decoder);
        return result;
    }
    if (*decoder == AUTO) {
        result.text = decode_auto(bytes, undecodable, result.decoder);
        return result;
    }
    result.decoder = *decoder;
    // Valid input skips iconv; anything else under this label goes through convert, so that
    // undecodable governs its bad bytes.
    if (*decoder == "UTF-8" && core::is_valid_utf8(bytes))
        result.text = std::string(bytes);
    else
        result.text = convert(bytes, decoder->c_str(), undecodable);
    return result;
}

std::string decode_undeclared(std::string_view bytes, UndecodableBytes undecodable)
{
    std::string decoder;
    return decode_auto(bytes, undecodable, decoder);
}

std::string loggable_charset_label(std::string_view label)
{
    std::string out;
    for (char c : label) {
        if (out.size() >= 40)
            break;
        if (c >= 0x20 && c < 0x7F)
            out += c;
        else
            out += '?';
    }
    return out;
}

}
