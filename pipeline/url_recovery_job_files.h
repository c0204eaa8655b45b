#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The files between the application and one recovery worker: the job file it writes,
// the result file the worker writes, and the promotion of the worker's output files
// out of the job folder into the run's staging folder under content names.
namespace tallywick::pipeline {

inline constexpr char const* RECOVERY_JOB_FILE = "request.json";
inline constexpr char const* RECOVERY_RESULT_FILE = "result.json";
inline constexpr char const* RECOVERY_WORKER_LOG = "worker.log";
inline constexpr char const* PROMOTED_OUTPUT_DIR = "u";

// Largest result file read back, and the most the worker may leave in its job folder
// (its browser profile included) for the job's outputs still to be promoted.
inline constexpr std::int64_t RECOVERY_RESULT_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::int64_t RECOVERY_JOB_DIR_MAX_BYTES = 768ll * 1024 * 1024;
// Largest single file the worker and its browser may write.
inline constexpr std::int64_t RECOVERY_WORKER_MAX_FILE_BYTES = 256ll * 1024 * 1024;

struct RecoveryJobFile {
    std::string text_content;
    std::string subject;
    std::string email_id;
    core::Json candidate_info = core::Json::object();
    std::filesystem::path staging_dir; // the job folder
    std::int64_t timeout_ms { 30000 };
    std::filesystem::path result_path;
    // Wall-clock milliseconds since the epoch at which the worker is killed; every
    // wait inside it is cut to end before.
    std::int64_t deadline_unix_ms { 0 };

    core::Json to_json() const;
    // Throws core::InvalidArgument on a job file of the wrong shape.
    static RecoveryJobFile from_json(core::Json const& job);
};

class PromotionError : public core::Failure {
public:
    explicit PromotionError(std::string text)
        : core::Failure("PromotionError", "", "", std::move(text))
    {
    }
};

// Writes compact JSON (UTF-8, non-ASCII kept) to "." + name + "." + pid + ".tmp" and
// renames it over the target; readers see the old or the complete new file.
void atomic_write_json(std::filesystem::path const& path, core::Json const& payload);

// "failed", "skipped", "provider_recovery_failed" after trimming and lower-casing.
bool is_failure_status(std::string_view status);

// The records of a result file, or none when it is missing, too large, malformed, or
// holds a bad record (no status; a success without an existing pdf_path).
std::optional<std::vector<core::Json>> read_recovery_result(std::filesystem::path const& path);

// ".pdf" for "invoice.PDF"; ".bin" unless the extension is 1 to 8 letters or digits.
std::string promoted_suffix(std::filesystem::path const& path);

// Moves every successful record's file into <staging>/u as
// u_<20 hex digits of its SHA-256>_<record number><suffix> and points pdf_path there.
// A file must be a regular file reached without a final link whose real path lies
// inside the job folder; it is hashed and copied from the one handle opened. Throws
// PromotionError when any record fails.
std::vector<core::Json> promote_recovery_result(std::vector<core::Json> records,
    std::filesystem::path const& job_dir, std::filesystem::path const& staging_dir);

// Bytes of the regular files below the folder (links not followed).
std::int64_t directory_bytes(std::filesystem::path const& dir);

}
