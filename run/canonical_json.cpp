/*
 * Writes a JSON value as one fixed byte sequence and hashes it, so that equal content gives an
 * equal digest. append_value recurses through arrays and objects and appends to a single string,
 * with append_string handling both keys and text values. A value that cannot be written throws
 * from any depth, and the partial output is dropped with canonical_json's local string. Any change
 * to the bytes written here changes the digests of existing data.
 */
#include "run/canonical_json.h"

#include "core/hashing.h"
#include "core/unicode.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tallywick::run {

namespace {

void append_string(std::string& out, std::string_view text)
{
    if (!core::is_valid_utf8(text))
        throw CanonicalJsonError("canonical JSON text must be valid UTF-8");
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control test,
        // breaking UTF-8 text.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Points into the value being written, so sorting moves no keys or values; valid only while that
// value lives unchanged.
struct Member {
    std::string const* key;
    core::Json const* value;
};

// Compared as signed bytes, "é" (C3 A9) would come before "z" (7A).
bool code_point_less(std::string const& a, std::string const& b)
{
    // Unsigned byte order of UTF-8 is the code point order.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void append_value(std::string& out, core::Json const& value)
{
    switch (value.type()) {
    case core::Json::value_t::null:
        out += "null";
        return;
    case core::Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case core::Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit
    // std::int64_t. A 5 prints the same from either type.
    case core::Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case core::Json::value_t::string:
        append_string(out, value.get_ref<std::string const&>());
        return;
    // Array order is content and is kept: [2,1] and [1,2] have different digests.
    case core::Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            append_value(out, item);
        }
        out.push_back(']');
        return;
    }
    case core::Json::value_t::object: {
        std::vector<Member> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.push_back({ &it.key(), &it.value() });
        // {"b":1,"a":2} is written as {"a":2,"b":1}, whatever order the object iterates in.
        std::sort(members.begin(), members.end(),
            [](Member const& a, Member const& b) { return code_point_less(*a.key, *b.key); });
        out.push_back('{');
        bool first = true;
        for (auto const& member : members) {
            if (!first)
                out.push_back(',');
            first = false;
            append_string(out, *member.key);
            out.push_back(':');
            append_value(out, *member.value);
        }
        out.push_back('}');
        return;
    }
    case core::Json::value_t::number_float:
        // Whole values stored as floating point, such as 1.0, are refused too.
        throw CanonicalJsonError("canonical JSON has no floating-point numbers");
    case core::Json::value_t::binary:
    case core::Json::value_t::discarded:
        break;
    }
    throw CanonicalJsonError("canonical JSON has no binary values");
}

}

std::string canonical_json(core::Json const& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

std::string canonical_digest(core::Json const& value)
{
    return core::sha256_hex(canonical_json(value));
}

}
