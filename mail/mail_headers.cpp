/*
 * Decodes raw mail header values into readable text: free text with encoded words, the sender of a
 * From field, and named parameters such as a file name. Each public function unfolds the raw value
 * first, then separates the syntax (quotes, comments, angle brackets, semicolons), and converts
 * charsets last, so decoded characters are never mistaken for syntax. Pieces of one encoded value
 * are joined as bytes before conversion, because a multibyte character may be split between them.
 * Charset labels the decoder does not know are collected in an optional caller-owned list, and the
 * text is still returned.
 */
#include "mail/mail_headers.h"

#include "core/ascii.h"
#include "mail/charset_decoder.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tallywick::mail {

using core::ascii_lower;

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (is_wsp(text[begin]) || text[begin] == '\r' || text[begin] == '\n'))
        ++begin;
    while (end > begin && (is_wsp(text[end - 1]) || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    return std::string(text.substr(begin, end - begin));
}

// Lenient base64: characters outside the alphabet are skipped, padding is optional.
std::string decode_base64_lenient(std::string_view text)
{
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            continue;
        buffer = (buffer << 6) | unsigned(value);
        bits += 6;
        // At most 7 bits are left over between rounds, so one more sextet completes at most one
        // byte. "QUI=" yields "A" after 12 bits and "B" after the next 6; the 2 bits left at the
        // "=" are dropped. Old bits shifted off the top of `buffer` have already been written out.
        if (bits >= 8) {
            bits -= 8;
            out += char((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

// RFC 2047 "Q": "_" is a space, "=XX" a byte; a stray "=" stays as it is.
std::string decode_q_word(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '_') {
            // An escape needs both of its hex digits inside the text. "a_=41" becomes "a A", and a
            // lone "=4" at the end is copied unchanged.
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 && core::hex_digit_value(text[i + 2]) >= 0) {
            out += char(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The same rule as for Q words, but with "%" and without the underscore: "%41%" gives
        // "A%".
        if (text[i] == '%' && i + 2 < text.size() && core::hex_digit_value(text[i + 1]) >= 0 && core::hex_digit_value(text[i + 2]) >= 0) {
            out += char(core::hex_digit_value(text[i + 1]) * 16 + core::hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The charset of an encoded word or an RFC 2231 value without its "*language".
std::string charset_without_language(std::string_view label)
{
    size_t star = label.find('*');
    // With no star, `star` is npos and substr keeps the whole label. Lower-casing lets
    // decode_header_text compare the charsets of neighbouring words with a plain ==.
    return ascii_lower(trim(label.substr(0, star)));
}

std::string decode_in_charset(std::string_view bytes, std::string const& charset, UnknownCharsets* unknown)
{
    DecodedText decoded = decode_charset(bytes, charset, UndecodableBytes::Replace);
    // Adds one entry per call that meets an unknown label, so repeats are possible. A null
    // `unknown` only turns the reporting off.
    if (!decoded.label_known && unknown)
        unknown->push_back(loggable_charset_label(charset));
    return std::move(decoded.text);
}

struct EncodedWord {
    size_t end { 0 }; // offset just after "?="
    std::string charset;
    std::string bytes;
};

// An encoded word starting at `pos` ("=?charset?B|Q?text?="), if there is one.
std::optional<EncodedWord> encoded_word_at(std::string_view text, size_t pos)
{
    // `pos` must not lie beyond the end of the text, or compare throws; decode_header_text has
    // already checked both characters.
    if (text.compare(pos, 2, "=?") != 0)
        return std::nullopt;
    size_t charset_end = text.find('?', pos + 2);
    // The charset must not be empty, and there has to be room for the encoding letter and the "?"
    // after it.
    if (charset_end == std::string_view::npos || charset_end == pos + 2 || charset_end + 2 >= text.size())
        return std::nullopt;
    char encoding = text[charset_end + 1];
    if (text[charset_end + 2] != '?')
        return std::nullopt;
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q')
        return std::nullopt;
    std::string_view charset = text.substr(pos + 2, charset_end - pos - 2);
    if (charset.find_first_of(" \t\r\n") != std::string_view::npos)
        return std::nullopt;
    size_t data_begin = charset_end + 3;
    // The search starts after the separator, so a Q text that opens with an escape is not cut
    // short. In "=?utf-8?Q?=41?=" the data begins at 10 and ends at 13, giving "=41", and `end` is
    // 15.
    size_t data_end = text.find("?=", data_begin);
    if (data_end == std::string_view::npos)
        return std::nullopt;
    std::string_view data = text.substr(data_begin, data_end - data_begin);
    if (data.find_first_of("\r\n") != std::string_view::npos)
        return std::nullopt;
    EncodedWord word;
    word.end = data_end + 2;
    word.charset = charset_without_language(charset);
    word.bytes = (encoding == 'B' || encoding == 'b') ? decode_base64_lenient(data) : decode_q_word(data);
    return word;
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// True for empty text as well, which decode_header_text relies on for two words with nothing
// between them.
bool all_white(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return is_wsp(c); });
}

// Strips comments "( ... )" (nested, with escapes) outside quoted strings.
std::string strip_comments(std::string_view text, std::string* comment_text)
{
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (quoted || depth > 0)) {
            if (depth > 0) {
                if (comment_text)
                    *comment_text += text[i + 1];
            } else {
                out += text.substr(i, 2); // escapes inside quotes stay for unquote()
            }
            ++i;
            continue;
        }
        // Quotes count only outside comments, and parentheses only outside quotes, so a stray
        // quote in a comment cannot hide its closing parenthesis.
        if (depth == 0 && c == '"') {
            quoted = !quoted;
            out += c;
        } else if (!quoted && c == '(') {
            if (depth > 0 && comment_text)
                *comment_text += c;
            ++depth;
        } else if (!quoted && c == ')' && depth > 0) {
            --depth;
            if (depth > 0 && comment_text)
                *comment_text += c;
        } else if (depth > 0) {
            if (comment_text)
                *comment_text += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unquote(std::string_view text)
{
    std::string value = trim(text);
    // Text without a quote at both ends is returned merely trimmed, with its backslashes intact.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
            // The bound keeps a backslash that stands right before the closing quote as an
            // ordinary character, so the closing quote is never copied into the result.
            if (value[i] == '\\' && i + 2 < value.size())
                ++i;
            out += value[i];
        }
        return out;
    }
    return value;
}

// The first mailbox of an address list: top-level commas split it.
std::string first_mailbox(std::string_view text)
{
    bool quoted = false;
    int angle = 0;
    int comment = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            ++i;
            continue;
        }
        if (c == '"' && comment == 0)
            quoted = !quoted;
        else if (!quoted && c == '(')
            ++comment;
        else if (!quoted && c == ')' && comment > 0)
            --comment;
        else if (!quoted && comment == 0 && c == '<')
            ++angle;
        else if (!quoted && comment == 0 && c == '>' && angle > 0)
            --angle;
        else if (!quoted && comment == 0 && angle == 0 && c == ',') {
            std::string head = trim(text.substr(0, i));
            // A comma splits only if something like an address stands before it. In "Sales, East
            // <...>" the part "Sales" has neither "@" nor "<", so the scan goes on and the
            // unquoted comma stays in the name.
            if (head.find('@') != std::string::npos || head.find('<') != std::string::npos)
                return head;
        }
    }
    return std::string(text);
}

struct RawParameter {
    std::string name;                 // lower-case attribute without "*" parts
    std::optional<int> section;       // RFC 2231 section number
    bool extended { false };          // "*" at the end: percent-encoded, charset'' prefix on the first
    std::string value;                // unquoted bytes
};

// Returns the parameters in header order, duplicates included; header_parameter decides which of
// them count.
std::vector<RawParameter> split_parameters(std::string_view header)
{
    std::vector<RawParameter> out;
    size_t pos = 0;
    // Skip the value before the first ';' (respecting quotes).
    bool quoted = false;
    for (; pos < header.size(); ++pos) {
        char c = header[pos];
        if (c == '\\' && quoted) {
            ++pos;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            break;
    }
    // At the top of each round `pos` is on a ";" or at the end. Every path through the body,
    // including the early continues, has to leave it so, or the increment would eat a character of
    // the next name.
    while (pos < header.size()) {
        ++pos; // the ';'
        while (pos < header.size() && (is_wsp(header[pos]) || header[pos] == ';'))
            ++pos;
        size_t eq = pos;
        while (eq < header.size() && header[eq] != '=' && header[eq] != ';')
            ++eq;
        // A piece without "=" is no parameter and is passed over.
        if (eq >= header.size() || header[eq] == ';') {
            pos = eq;
            continue;
        }
        std::string attribute = ascii_lower(trim(header.substr(pos, eq - pos)));
        pos = eq + 1;
        while (pos < header.size() && is_wsp(header[pos]))
            ++pos;
        std::string value;
        // A quoted value may contain semicolons. If the closing quote is missing, the value runs
        // to the end of the header.
        if (pos < header.size() && header[pos] == '"') {
            ++pos;
            while (pos < header.size() && header[pos] != '"') {
                if (header[pos] == '\\' && pos + 1 < header.size())
                    ++pos;
                value += header[pos];
                ++pos;
            }
            // Skip to the next ';' after the closing quote.
            while (pos < header.size() && header[pos] != ';')
                ++pos;
        } else {
            size_t end = header.find(';', pos);
            if (end == std::string_view::npos)
                end = header.size();
            value = trim(header.substr(pos, end - pos));
            pos = end;
        }
        RawParameter parameter;
        parameter.value = std::move(value);
        // The trailing star has to come off first, so that the star found next is the one before
        // the section number. "filename*0*" becomes extended, section 0, name "filename";
        // "filename*" becomes extended with no section.
        if (!attribute.empty() && attribute.back() == '*') {
            parameter.extended = true;
            attribute.pop_back();
        }
        size_t star = attribute.find('*');
        if (star != std::string::npos) {
            std::string number = attribute.substr(star + 1);
            attribute.resize(star);
            // Four digits at most keep std::stoi within range, so it cannot throw. A parameter
            // with a malformed section number is dropped entirely.
            if (number.empty() || number.size() > 4
                || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            parameter.section = std::stoi(number);
        }
        parameter.name = std::move(attribute);
        out.push_back(std::move(parameter));
    }
    return out;
}

}

std::string trim_header_space(std::string_view text) { return trim(text); }

// Removes only the line breaks. The space or tab that opens a folded line stays and separates the
// words on either side.
std::string unfold_header(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c != '\r' && c != '\n')
            out += c;
    }
    return trim(out);
}

// Walks the text with two buffers: `run_bytes` for adjacent encoded words of one charset, and
// `plain` for ordinary text. While a run is open, `plain` can hold nothing but white space, since
// any other character closes the run.
std::string decode_header_text(std::string_view raw, UnknownCharsets* unknown)
{
    std::string text = unfold_header(raw);
    std::string out;
    std::string plain;       // undecoded text waiting since the last word
    std::string run_charset; // the open run of adjacent words of one charset
    std::string run_bytes;
    bool in_run = false;

    auto flush_run = [&] {
        if (in_run)
            out += decode_in_charset(run_bytes, run_charset, unknown);
        in_run = false;
        run_bytes.clear();
        run_charset.clear();
    };
    auto flush_plain = [&] {
        if (!plain.empty())
            out += decode_undeclared(plain, UndecodableBytes::Replace);
        plain.clear();
    };

    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '=' && pos + 1 < text.size() && text[pos + 1] == '?') {
            if (auto word = encoded_word_at(text, pos)) {
                // White space between two encoded words is not part of the text.
                bool adjacent = in_run && all_white(plain);
                if (adjacent)
                    plain.clear();
                if (adjacent && word->charset == run_charset) {
                    // Joining before decoding repairs characters split between words:
                    // "=?UTF-8?B?5L0=?= =?UTF-8?B?oA==?=" carries E4 BD and then A0, which form
                    // one character only together.
                    run_bytes += word->bytes;
                } else {
                    // The run goes out before `plain`, because the waiting text came after it; the
                    // reverse order would swap them in the result.
                    flush_run();
                    flush_plain();
                    in_run = true;
                    run_charset = word->charset;
                    run_bytes = std::move(word->bytes);
                }
                pos = word->end;
                continue;
            }
        }
        // Ordinary text ends a run; white space after a run waits in `plain` until it
        // is known whether another word follows.
        if (in_run && !is_wsp(text[pos]))
            flush_run();
        plain += text[pos];
        ++pos;
    }
    // Same order at the end, so white space that followed the last word is still written after it.
    flush_run();
    flush_plain();
    return out;
}

MailAddress parse_from_header(std::string_view raw, UnknownCharsets* unknown)
{
    MailAddress result;
    // Only the first mailbox of a list is used.
    std::string text = first_mailbox(unfold_header(raw));

    // The last "<...>" outside quotes and comments is the address.
    bool quoted = false;
    int comment = 0;
    size_t open = std::string::npos;
    size_t close = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            ++i;
            continue;
        }
        if (c == '"' && comment == 0) {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++comment;
        } else if (!quoted && c == ')' && comment > 0) {
            --comment;
        } else if (!quoted && comment == 0 && c == '<') {
            // Each later pair overwrites the earlier one, so the last wins. The scan then jumps to
            // the ">", and a "<" with no ">" after it is ignored.
            size_t end = text.find('>', i + 1);
            if (end != std::string::npos) {
                open = i;
                close = end;
                i = end;
            }
        }
    }
    std::string display_raw;
    if (open != std::string::npos) {
        result.address = trim(strip_comments(text.substr(open + 1, close - open - 1), nullptr));
        display_raw = trim(strip_comments(text.substr(0, open), nullptr));
    } else {
        // Without angle brackets, a bare address takes its name from the comment beside it, the
        // older way of writing a sender. Text without "@" is all name, parentheses included, and
        // leaves the address empty.
        std::string comment_text;
        std::string bare = trim(strip_comments(text, &comment_text));
        if (bare.find('@') != std::string::npos) {
            size_t space = bare.find_first_of(" \t");
            result.address = trim(bare.substr(0, space));
            display_raw = trim(comment_text);
        } else {
            display_raw = trim(text);
        }
    }
    // Raw non-ASCII bytes in an address have no declared charset, so they go through the same
    // decoder as undeclared header text. Encoded words are not decoded in the address, only in the
    // name.
    if (!result.address.empty() && !is_ascii(result.address))
        result.address = decode_undeclared(result.address, UndecodableBytes::Replace);
    // Quotes are removed before decoding, so a quote or backslash produced by an encoded word
    // stays part of the name.
    result.display_name = trim(decode_header_text(unquote(display_raw), unknown));
    return result;
}

// The name is written as it is, with no quoting added. If both parts are empty, the result is
// empty.
std::string format_sender(MailAddress const& address)
{
    if (address.address.empty())
        return address.display_name;
    if (address.display_name.empty())
        return address.address;
    return address.display_name + " <" + address.address + ">";
}

// Whatever their order in the header, numbered sections win over a single extended value, and that
// wins over a plain one. Names match without regard to case, and nullopt means that no usable
// parameter of that name was found.
std::optional<std::string> header_parameter(std::string_view raw_header, std::string_view name,
    UnknownCharsets* unknown)
{
    std::string header = unfold_header(raw_header);
    std::string wanted = ascii_lower(name);
    std::optional<std::string> plain;
    std::optional<RawParameter> extended_single;
    std::map<int, RawParameter> sections;
    for (auto& parameter : split_parameters(header)) {
        if (parameter.name != wanted)
            continue;
        if (parameter.section) {
            // The map puts sections into numeric order even if the header lists them otherwise.
            // try_emplace keeps the first of two sections with the same number.
            sections.try_emplace(*parameter.section, parameter);
        } else if (parameter.extended) {
            if (!extended_single)
                extended_single = parameter;
        } else if (!plain) {
            plain = parameter.value;
        }
    }

    auto decode_extended_first = [](std::string const& value, std::string& charset) {
        // charset'language'percent-encoded
        size_t first = value.find('\'');
        size_t second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
        // Without two apostrophes there is no charset prefix: the whole value is percent-decoded
        // and `charset` stays empty.
        if (second == std::string::npos)
            return percent_decode(value);
        charset = charset_without_language(value.substr(0, first));
        return percent_decode(std::string_view(value).substr(second + 1));
    };

    if (extended_single || !sections.empty()) {
        std::string charset;
        std::string bytes;
        bool any_extended = false;
        if (extended_single && sections.empty()) {
            bytes = decode_extended_first(extended_single->value, charset);
            any_extended = true;
        } else {
            bool first = true;
            for (auto const& [number, section] : sections) {
                (void)number;
                if (section.extended) {
                    any_extended = true;
                    // Only the lowest-numbered section can carry the charset prefix; in later ones
                    // an apostrophe is ordinary data. "UTF-8''%E4%BD" followed by "%A0" gives
                    // three bytes, which are decoded together below.
                    bytes += first ? decode_extended_first(section.value, charset) : percent_decode(section.value);
                } else {
                    // Sections without the trailing star are literal, so a "%" in them is not an
                    // escape.
                    bytes += section.value;
                }
                first = false;
            }
        }
        if (any_extended)
            return decode_in_charset(bytes, charset, unknown);
        // If no section was extended, the joined text may still hold encoded words, as a plain
        // value may, so both take the same path.
        return decode_header_text(bytes, unknown);
    }
    if (plain)
        return decode_header_text(*plain, unknown);
    return std::nullopt;
}

}
