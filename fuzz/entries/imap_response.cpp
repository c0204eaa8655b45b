/*
 * Turns arbitrary bytes into IMAP responses and runs the FETCH ones through the mail client's
 * token reader. The bytes are first cut into lines and literals; each untagged response then gets
 * its own cursor, which must read a number and a word before the attributes are parsed. Parsed
 * records are discarded, since only the parser's behaviour on the input matters.
 */
#include "fuzz/fuzz_entries.h"
#include "mail/imap_client.h"
#include "mail/imap_response_tokens.h"

#include <string>
#include <vector>

namespace tallywick::fuzz {

namespace {

// Each literal sits between two text pieces, so a finished response has one more text than
// literals: "* 1 FETCH (X {5}", "hello" and ")" become two texts and one literal.
struct Response {
    std::vector<std::string> text;
    std::vector<mail::ImapValue> literals;
};

// Cuts the bytes into responses as the client reads them off the wire: lines end at
// CRLF, and a line ending in "{n}" or "{n+}" is followed by n bytes of literal.
std::vector<Response> cut_responses(std::string_view wire)
{
    std::vector<Response> responses;
    Response current;
    while (!wire.empty()) {
        size_t end = wire.find("\r\n");
        std::string line { wire.substr(0, end) };
        wire.remove_prefix(end == std::string_view::npos ? wire.size() : end + 2);
        size_t open = line.size() >= 3 && line.back() == '}' ? line.rfind('{') : std::string::npos;
        std::string digits = open == std::string::npos ? "" : line.substr(open + 1, line.size() - open - 2);
        if (!digits.empty() && digits.back() == '+')
            digits.pop_back();
        // Six digits at most keep the conversion below from overflowing and cap a literal at
        // 999999 bytes.
        bool numeric = !digits.empty() && digits.size() <= 6
            && digits.find_first_not_of("0123456789") == std::string::npos;
        if (!numeric) {
            current.text.push_back(std::move(line));
            responses.push_back(std::move(current));
            current = {};
            continue;
        }
        size_t size = std::stoul(digits);
        line.resize(open);
        current.text.push_back(std::move(line));
        mail::ImapValue literal;
        literal.kind = mail::ImapValue::Kind::String;
        // Keeps the announced size, which exceeds the text's length when the input ends early.
        literal.literal_size = size;
        literal.text = std::string(wire.substr(0, size));
        wire.remove_prefix(std::min(size, wire.size()));
        current.literals.push_back(std::move(literal));
    }
    // Input that ends right after a literal still lacks its closing text; an empty one restores
    // the count.
    if (!current.text.empty()) {
        current.text.emplace_back();
        responses.push_back(std::move(current));
    }
    return responses;
}

}

// Untagged "* n FETCH (...)" answers read as the client's command loop reads them,
// within the same kind of memory allowance.
int imap_response(std::uint8_t const* data, std::size_t size)
{
    std::string_view wire { reinterpret_cast<char const*>(data), size };
    for (Response& response : cut_responses(wire)) {
        std::string const& first = response.text.front();
        mail::imap_tokens::starts_with_word(first, "BYE");
        if (first.rfind("* ", 0) != 0)
            continue;
        // Renewed for each response, so one cannot use up the allowance of the next.
        size_t allowance = 64 * 1024;
        mail::imap_tokens::Cursor cursor { response.text, response.literals };
        cursor.allowance = &allowance;
        cursor.pos = 2;
        auto number_word = cursor.atom();
        if (!number_word || !mail::imap_tokens::parse_number(*number_word))
            continue;
        cursor.skip_spaces();
        auto kind = cursor.atom();
        if (!kind)
            continue;
        mail::FetchRecord record;
        mail::imap_tokens::parse_fetch_attributes(cursor, record);
    }
    return 0;
}

}
