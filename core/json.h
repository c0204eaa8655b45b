#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace tallywick::core {

// Mappings keep their insertion order, as the stored files and the frontend expect.
using Json = nlohmann::ordered_json;

// UTF-8 with non-ASCII kept; invalid byte sequences are replaced rather than thrown on.
// indent < 0 gives the compact form.
std::string dump_json(Json const& value, int indent = 2);

// Parses text (a leading UTF-8 byte-order mark is allowed); throws core::Failure
// "INVALID_JSON" on malformed input and on nesting deeper than 512 levels.
Json parse_json(std::string_view text);

}
