#pragma once

#include "run/run_request.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tallywick::run {

// Handed to every finalizer action; immutable once built.
struct RunFinalizationContext {
    std::string run_id;
    std::filesystem::path staging_dir;
    std::filesystem::path output_dir;             // absolute save_path
    std::optional<std::filesystem::path> run_root; // absolute run_root, else the output folder
    RunRequest request;
    std::string started_monotonic_seconds;         // decimal text
    std::string started_at_utc;                    // ISO 8601 ending in "Z"
};

}
