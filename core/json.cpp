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

}
