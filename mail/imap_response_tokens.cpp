/*
 * Turns IMAP response text into typed fetch records and prepares item names and quoted strings for
 * commands. The attribute parser drives a Cursor across text segments and literals, charging its
 * memory allowance as it goes, and stores each value under a canonical item name. Lookups in a
 * record compare names byte for byte, so callers must pass that same canonical form. Malformed
 * server input comes back as false or an empty optional, while an argument that cannot be quoted
 * throws.
 */
#include "mail/imap_response_tokens.h"

#include "core/ascii.h"

#include <algorithm>
#include <climits>

namespace tallywick::mail {

namespace imap_tokens {

bool starts_with_word(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (core::ascii_upper(text[i]) != word[i])
            return false;
    }
    // The word must end here, so "* OKAY" does not match "* OK".
    return text.size() == word.size() || text[word.size()] == ' ';
}

std::optional<uint32_t> parse_number(std::string_view text)
{
    // Ten digits are enough for 4294967295 and keep v below 10^10, so the 64-bit sum cannot wrap
    // before the range check. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > UINT32_MAX)
        return std::nullopt;
    return uint32_t(v);
}

// On false the record may already hold the attributes parsed before the error.
bool parse_fetch_attributes(Cursor& cursor, FetchRecord& record)
{
    cursor.skip_spaces();
    if (cursor.literal_next() || cursor.peek() != '(')
        return false;
    ++cursor.pos;
    for (;;) {
        cursor.skip_spaces();
        if (!cursor.literal_next() && cursor.peek() == ')') {
            ++cursor.pos;
            return true;
        }
        if (cursor.literal_next())
            return false;
        auto name = cursor.atom();
        if (!name || !cursor.charge(sizeof(std::pair<std::string, ImapValue>) + name->size()))
            return false;
        auto value = cursor.value();
        if (!value)
            return false;
        std::string canonical = canonical_fetch_item(*name);
        // A repeated item overwrites the earlier value, so a name occurs once among those added
        // here.
        if (auto* existing = record.find(canonical))
            *existing = std::move(*value);
        else
            record.attributes.emplace_back(std::move(canonical), std::move(*value));
    }
}

}

ImapValue const* FetchRecord::find(std::string_view canonical_name) const
{
    for (auto const& [name, value] : attributes) {
        if (name == canonical_name)
            return &value;
    }
    return nullptr;
}

ImapValue* FetchRecord::find(std::string_view canonical_name)
{
    for (auto& [name, value] : attributes) {
        if (name == canonical_name)
            return &value;
    }
    return nullptr;
}

std::string canonical_fetch_item(std::string_view item)
{
    std::string out;
    out.reserve(item.size());
    bool space = false;
    for (char c : item) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of blanks becomes one space, and none is kept at the start, after '(' or before
        // ')': "( a  b )" gives "(A B)".
        if (space && !out.empty() && out.back() != '(' && c != ')')
            out.push_back(' ');
        space = false;
        out.push_back(core::ascii_upper(c));
    }
    // Servers answer a BODY.PEEK[...] request as BODY[...], so both must map to the same name.
    auto peek = out.find(".PEEK");
    if (peek != std::string::npos && (peek + 5 == out.size() || out[peek + 5] == '['))
        out.erase(peek, 5);
    return out;
}

std::vector<std::string> split_fetch_items(std::string_view parenthesized)
{
    std::vector<std::string> out;
    std::string_view body = parenthesized;
    while (!body.empty() && body.front() == ' ')
        body.remove_prefix(1);
    while (!body.empty() && body.back() == ' ')
        body.remove_suffix(1);
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')')
        body = body.substr(1, body.size() - 2);
    std::string current;
    int depth = 0;
    for (char c : body) {
        // Spaces inside brackets do not split: "(UID BODY[HEADER.FIELDS (DATE)])" yields two
        // items.
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        if (c == ' ' && depth == 0) {
            if (!current.empty())
                out.push_back(std::move(current));
            current.clear();
            continue;
        }
        current.push_back(c);
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::string imap_quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        // A CR or LF would end the command line in the middle of the argument.
        if (byte == '\r' || byte == '\n' || byte == '\0')
            throw ImapError("IMAP argument contains CR, LF or NUL");
        if (byte >= 0x80)
            throw ImapError("IMAP argument is not 7-bit ASCII");
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}
