#include "core/json.h"

#include "core/failure.h"

namespace tallywick::core {

std::string dump_json(Json const& value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json parse_json(std::string_view text)
{
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF
        && static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (nlohmann::json::exception const& e) {
        throw Failure("JsonParseError", "INVALID_JSON", "", e.what());
    }
}

}
