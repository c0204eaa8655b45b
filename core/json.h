#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::core {

// Mappings keep their insertion order, as the stored files and the frontend expect.
using Json = nlohmann::ordered_json;

// UTF-8 with non-ASCII kept; invalid byte sequences are replaced rather than thrown on.
// indent < 0 gives the compact form.
std::string dump_json(Json const& value, int indent = 2);

// Parses text (a leading UTF-8 byte-order mark is allowed); throws core::Failure
// "INVALID_JSON" on malformed input and on nesting deeper than 512 levels.
Json parse_json(std::string_view text);

// Reading members of a mapping that came from outside, without throwing: a value that
// is not an object, a missing key or a member of another type gives the fallback.
Json const* json_member(Json const& object, std::string_view key);
// The member itself, or a null value when json_member finds none.
Json const& json_value(Json const& object, std::string_view key);
std::string json_string(Json const& object, std::string_view key, std::string_view fallback = {});
bool json_bool(Json const& object, std::string_view key, bool fallback = false);
// Integral numbers only (a float or a text is absent).
std::optional<std::int64_t> json_integer(Json const& object, std::string_view key);

}
