#pragma once

#include "core/failure.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Safe, bounded, collision-free files under a run's staging directory. Names come
// from strangers' mail: whatever they hold, a staged file stays directly inside its
// message folder, never replaces another file and stays usable on every system.
namespace tallywick::mail {

// A whole staged path (folder, separator, name) in UTF-16 code units.
inline constexpr size_t STAGING_PATH_BUDGET = 240;
inline constexpr int STAGING_COLLISION_ATTEMPTS = 100;
// One path component in bytes, the limit of the usual Linux and macOS file systems.
inline constexpr size_t STAGING_NAME_BYTE_LIMIT = 255;

// Text: "staging_root_path_too_long", "staging_collision_limit_exceeded" or
// "staging_write_failed: <system error>".
class StagingError : public core::Failure {
public:
    explicit StagingError(std::string text)
        : core::Failure("StagingError", "", "", std::move(text))
    {
    }
};

// UTF-16 code units of UTF-8 text (characters above U+FFFF count 2).
size_t utf16_length(std::string_view text);

// "<staging dir>/m_<compact id>" (not created here).
std::filesystem::path staging_message_folder(std::filesystem::path const& staging_dir, std::string_view message_id);

// The physical file name for one try (collision index 0 first). Throws StagingError
// "staging_root_path_too_long" when the folder leaves no room.
std::string bounded_staging_file_name(std::filesystem::path const& folder, std::string_view file_name,
    int collision_index);

// Creates the folder when missing and writes the payload into a new file (never an
// existing one, also not one whose name differs only in case); returns its full path.
// A failed write leaves no partial file.
std::filesystem::path stage_file(std::filesystem::path const& folder, std::string_view file_name,
    std::string_view payload);

}
