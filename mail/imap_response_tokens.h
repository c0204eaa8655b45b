#pragma once

#include "core/ascii.h"
#include "mail/imap_client.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The IMAP response tokenizer: values (atoms, quoted strings, literals, NIL, lists) read
// from a response's text segments and the literals between them, within a memory
// allowance. Used by the client's command loop; never throws on what a server sends.
namespace tallywick::mail::imap_tokens {

// Splits a response into its text segments and the literals between them; segment i
// ends where literal i begins.
struct Cursor {
    std::vector<std::string> const& text;
    std::vector<ImapValue>& literals;
    // What the parsed values may still take in memory (null: no bound). A value costs
    // far more than the text it came from, so the line cap alone does not bound it.
    size_t* allowance { nullptr };
    bool exhausted { false };
    size_t segment { 0 };
    size_t pos { 0 };

    bool charge(size_t bytes)
    {
        if (!allowance)
            return true;
        if (bytes > *allowance) {
            exhausted = true;
            return false;
        }
        *allowance -= bytes;
        return true;
    }

    bool at_segment_end() const { return pos >= text[segment].size(); }
    bool literal_next() const { return at_segment_end() && segment < literals.size(); }
    bool at_end() const { return at_segment_end() && segment >= literals.size(); }
    char peek() const { return at_segment_end() ? '\0' : text[segment][pos]; }

    void skip_spaces()
    {
        while (!at_segment_end() && text[segment][pos] == ' ')
            ++pos;
    }

    ImapValue take_literal()
    {
        ImapValue value = std::move(literals[segment]);
        ++segment;
        pos = 0;
        return value;
    }

    static bool atom_char(char c)
    {
        return c != ' ' && c != '(' && c != ')' && c != '"' && c != '{' && c != '\0' && static_cast<unsigned char>(c) >= 0x20
            && c != 0x7f;
    }

    // An atom; a '[' inside it runs to its ']' with spaces and parentheses allowed, so
    // "BODY[HEADER.FIELDS (DATE)]<0>" is one token.
    std::optional<std::string> atom()
    {
        std::string const& line = text[segment];
        size_t start = pos;
        while (pos < line.size()) {
            char c = line[pos];
            if (c == '[') {
                size_t close = line.find(']', pos);
                if (close == std::string::npos)
                    return std::nullopt;
                pos = close + 1;
                continue;
            }
            if (!atom_char(c) || c == ']')
                break;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        return line.substr(start, pos - start);
    }

    std::optional<std::string> quoted()
    {
        std::string const& line = text[segment];
        std::string out;
        ++pos; // opening quote
        while (pos < line.size()) {
            char c = line[pos++];
            if (c == '"')
                return out;
            if (c == '\\') {
                if (pos >= line.size())
                    return std::nullopt;
                c = line[pos++];
            }
            out.push_back(c);
        }
        return std::nullopt;
    }

    std::optional<ImapValue> value(int depth = 0)
    {
        if (depth > 64)
            return std::nullopt;
        if (!charge(sizeof(ImapValue)))
            return std::nullopt;
        skip_spaces();
        if (literal_next())
            return take_literal();
        if (at_segment_end())
            return std::nullopt;
        char c = peek();
        if (c == '(') {
            ++pos;
            ImapValue list;
            list.kind = ImapValue::Kind::List;
            for (;;) {
                skip_spaces();
                if (!literal_next() && peek() == ')') {
                    ++pos;
                    return list;
                }
                auto item = value(depth + 1);
                if (!item)
                    return std::nullopt;
                list.items.push_back(std::move(*item));
            }
        }
        if (c == '"') {
            auto text_value = quoted();
            if (!text_value || !charge(text_value->size()))
                return std::nullopt;
            ImapValue v;
            v.kind = ImapValue::Kind::String;
            v.text = std::move(*text_value);
            return v;
        }
        auto word = atom();
        if (!word || !charge(word->size()))
            return std::nullopt;
        ImapValue v;
        if (core::ascii_upper(*word) == "NIL") {
            v.kind = ImapValue::Kind::Nil;
        } else {
            v.kind = ImapValue::Kind::Atom;
            v.text = std::move(*word);
        }
        return v;
    }
};

// Whether the text begins with the word (upper case; the text in any case), followed by
// a space or the end.
bool starts_with_word(std::string_view text, std::string_view word);

// A decimal number of at most 32 bits; none for anything else.
std::optional<uint32_t> parse_number(std::string_view text);

// Parses "(name value name value ...)" of one FETCH response into the record.
bool parse_fetch_attributes(Cursor& cursor, FetchRecord& record);

}
