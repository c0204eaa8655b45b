#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The fuzz entry functions: each takes arbitrary bytes to one reader of outside input
// the way the product drives it, and returns 0. A fault shows as a crash, a sanitizer
// report or an exception other than the reader's own typed refusal. libFuzzer calls
// them from fuzz/libfuzzer_main.cpp; the unit tests replay the checked-in corpus and
// the kept crash inputs through the same functions in the ordinary build.
namespace tallywick::fuzz {

using Entry = int (*)(std::uint8_t const* data, std::size_t size);

int imap_response(std::uint8_t const* data, std::size_t size);
int eml_harvest(std::uint8_t const* data, std::size_t size);
int zip_expansion(std::uint8_t const* data, std::size_t size);
int url_policy(std::uint8_t const* data, std::size_t size);
int html_body(std::uint8_t const* data, std::size_t size);
int pdf_probe(std::uint8_t const* data, std::size_t size);
int model_json(std::uint8_t const* data, std::size_t size);

struct NamedEntry {
    std::string_view name; // the target's name, its corpus folder and its regression folder
    Entry entry;
};

inline constexpr std::array<NamedEntry, 7> ENTRIES { {
    { "imap_response", imap_response },
    { "eml_harvest", eml_harvest },
    { "zip_expansion", zip_expansion },
    { "url_policy", url_policy },
    { "html_body", html_body },
    { "pdf_probe", pdf_probe },
    { "model_json", model_json },
} };

}
