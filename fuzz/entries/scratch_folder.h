#pragma once

#include <filesystem>
#include <string_view>

namespace tallywick::fuzz {

// A folder of this process's own under the system's temporary folder, made on first
// use, for the entries whose reader takes files.
std::filesystem::path const& scratch_folder();

// Writes the bytes to the named file of the scratch folder (plainly: no flush to disk,
// which would only slow the fuzzer) and returns its path.
std::filesystem::path write_scratch_file(std::string_view name, std::string_view bytes);

}
