#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tallywick::core {

// Writes bytes to a uniquely named temporary sibling, flushes it to disk and renames
// it over the target in one step. On failure the temporary file is removed and the
// target is left as it was; throws core::Failure ("ATOMIC_WRITE_FAILED").
void write_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// The same for a JSON value (UTF-8, non-ASCII kept; indent < 0 is compact).
void write_json_atomic(std::filesystem::path const& target, Json const& value, int indent = 2);

// Reads a whole file; throws core::Failure ("FILE_READ_FAILED") when it cannot.
std::string read_file(std::filesystem::path const& path);

// Appends one line (a newline is added) to a file, creating it when missing.
void append_line(std::filesystem::path const& path, std::string_view line);

}
