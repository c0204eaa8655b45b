#include "core/json.h"

#include "core/failure.h"

namespace tallywick::core {

std::string dump_json(Json const& value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Copying, dumping and destroying a value recurse once per level, so text from outside
// that nests deeper than any record of ours is refused before it is parsed.
constexpr size_t MAX_NESTING_DEPTH = 512;

bool nests_too_deep(std::string_view text)
{
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING_DEPTH)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}

Json parse_json(std::string_view text)
{
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    if (nests_too_deep(text))
        throw Failure("JsonParseError", "INVALID_JSON", "", "JSON nests deeper than " + std::to_string(MAX_NESTING_DEPTH) + " levels");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (nlohmann::json::exception const& e) {
        throw Failure("JsonParseError", "INVALID_JSON", "", e.what());
    }
}

Json const* json_member(Json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json const& json_value(Json const& object, std::string_view key)
{
    static Json const null_value;
    Json const* member = json_member(object, key);
    return member ? *member : null_value;
}

std::string json_string(Json const& object, std::string_view key, std::string_view fallback)
{
    Json const* member = json_member(object, key);
    if (member && member->is_string())
        return member->get<std::string>();
    return std::string(fallback);
}

bool json_bool(Json const& object, std::string_view key, bool fallback)
{
    Json const* member = json_member(object, key);
    return member && member->is_boolean() ? member->get<bool>() : fallback;
}

std::optional<std::int64_t> json_integer(Json const& object, std::string_view key)
{
    Json const* member = json_member(object, key);
    if (!member)
        return std::nullopt;
    // Unsigned numbers count as integers too: test them first, or the large ones wrap.
    if (member->is_number_unsigned()) {
        auto value = member->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    if (member->is_number_integer())
        return member->get<std::int64_t>();
    return std::nullopt;
}

}
