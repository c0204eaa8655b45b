#pragma once

#include "core/failure.h"

#include <filesystem>
#include <functional>
#include <string>

namespace tallywick::extract {

// Moves `from` to `to` only when nothing is at `to` (renameat2 RENAME_NOREPLACE, or
// link + unlink where the file system lacks it). False when `to` exists; throws
// std::filesystem::filesystem_error on any other failure.
bool rename_without_replacing(std::filesystem::path const& from, std::filesystem::path const& to);

struct PlacedFile {
    std::filesystem::path path;
    bool collision_resolved { false };
    bool already_in_place { false }; // the intended name already is the source itself
};

// Every collision suffix tried for a placement was taken.
class NoFreeFileNameError : public core::Failure {
public:
    explicit NoFreeFileNameError(std::string text)
        : core::Failure("NoFreeFileNameError", "", "", std::move(text))
    {
    }
};

// Four lower-case hexadecimal digits for a collision suffix.
using SuffixSource = std::function<std::string()>;
std::string random_collision_suffix();

// Copies `source` into `folder` (created on demand) as stem + extension, keeping its
// timestamps, without ever replacing a file: the copy is written to a temporary
// sibling and renamed without replacing; while the name is taken, "_" + a fresh
// suffix goes between stem and extension. The temporary file is removed on any
// failure. When the intended name already is the source file, nothing is copied.
// Throws std::filesystem::filesystem_error, or NoFreeFileNameError when every tried
// name is taken.
PlacedFile place_copy_without_replacing(std::filesystem::path const& source, std::filesystem::path const& folder,
    std::string const& stem, std::string const& extension, SuffixSource const& suffix_source = random_collision_suffix);

}
