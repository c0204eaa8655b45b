#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard base64 (RFC 4648, with padding), as DevTools carries bodies and PDFs.
namespace tallywick::net {

std::string base64_encode(std::string_view bytes);
// Nothing for text that is not base64 (whitespace is not allowed).
std::optional<std::string> base64_decode(std::string_view text);

}
