#pragma once

#include <string>
#include <string_view>

// Transfer decodings that GMime reads short.
namespace tallywick::mail {

// A base64 body decoded completely: characters outside the alphabet are skipped,
// "=" ends a group (chunks padded one by one still join), and a last group without
// its padding still gives its one or two bytes. Never throws (only std::bad_alloc).
std::string decode_base64_body(std::string_view encoded);

}
