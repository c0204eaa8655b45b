#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tallywick::app {

inline constexpr std::string_view APP_DIR_NAME = "Tallywick";
inline constexpr std::string_view EARLIER_APP_DIR_NAMES[] = { "Tallywick External Test" };
inline constexpr std::string_view SETTINGS_FILE_NAME = "user_settings.json";
inline constexpr std::string_view DEFAULT_OUTPUT_DIR_NAME = "发票整理";

// Per-user folders. Outside Windows and macOS the Windows rules apply: the APPDATA and
// LOCALAPPDATA environment values, else ~/AppData/Roaming and ~/AppData/Local.
// Functions marked "created" make the folder (with its parents) when missing and
// throw core::Failure when they cannot.

// HOME, else the password database's home folder.
std::filesystem::path home_directory();
std::filesystem::path roaming_data_root();
std::filesystem::path local_data_root();

std::filesystem::path settings_directory();             // created
std::filesystem::path settings_path();                  // settings directory/user_settings.json
std::vector<std::filesystem::path> earlier_settings_paths(); // only those that exist
std::filesystem::path runtime_data_directory();         // created
std::filesystem::path runtime_diagnostics_directory();  // created
std::filesystem::path packaged_diagnostics_directory(); // created
std::filesystem::path default_debug_trace_path();       // not created
std::filesystem::path default_save_path();              // ~/Desktop/发票整理, not created

// settings directory/state/output_scoped/{first 16 hex digits of the SHA-256 of the
// normalised output folder}; created. An empty folder stands for the default save path.
std::filesystem::path output_state_directory(std::string_view output_folder);

// The output folder as its digest sees it: trimmed (the default save path when
// empty), made absolute, lexically normalised without a trailing separator.
std::string normalized_output_path(std::string_view output_folder);

// Trims the text; empty fails with core::InvalidArgument("Path is required");
// otherwise makes it absolute, creates it with its parents and returns it.
std::filesystem::path ensure_directory(std::string_view path);

}
