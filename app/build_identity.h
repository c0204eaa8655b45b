#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::app {

inline constexpr std::string_view BUILD_IDENTITY_FILE_NAME = "build-identity.generated.json";
inline constexpr std::string_view MANUAL_REVIEW_FOLDER_NAME = "待人工复核";
inline constexpr std::string_view NON_TARGET_COMPANY_FOLDER_NAME = "非目标公司发票";
inline constexpr std::chrono::seconds GIT_REVISION_TIMEOUT { 10 };

// No trusted 40-digit source revision could be found.
class RevisionUnavailable : public core::Failure {
public:
    RevisionUnavailable()
        : core::Failure("RevisionUnavailable", "TRUSTED_REVISION_UNAVAILABLE", "当前程序缺少可信构建版本信息。",
            "trusted_revision_unavailable")
    {
    }
};

// The folder of the running executable.
std::filesystem::path executable_directory();

// An installed program carries build_meta/ (or _internal/build_meta/) beside the
// executable; a development tree does not.
bool is_packaged_program(std::filesystem::path const& program_dir = executable_directory());

// Where a development build writes its identity: {build folder}/windows/, i.e. beside
// the folder holding the executable (bin/ or tests/).
std::filesystem::path development_build_identity_path(std::filesystem::path const& program_dir = executable_directory());

// Packaged: build_meta/, then _internal/build_meta/ beside the executable; always
// the development path last.
std::vector<std::filesystem::path> build_identity_candidates(
    std::filesystem::path const& program_dir = executable_directory());

// build_time, baseline, source_revision, build_label, manual_review_folder,
// non_target_company_folder, url_strategy_version; the three TALLYWICK_BUILD_*
// environment values (trimmed, empty counts absent) override their defaults.
core::Json default_build_identity();

// The defaults overlaid by the first candidate holding a JSON object (entries that
// are null or empty text do not overlay), with `identity_path` naming that file.
core::Json load_build_identity(std::vector<std::filesystem::path> const& candidates);
core::Json load_build_identity();

// Issues that stop start-up: a packaged program without an identity file, and a
// manual review folder other than "待人工复核".
std::vector<std::string> validate_build_identity(core::Json const& identity, bool packaged);

// Trimmed and lower-cased; a full revision is exactly 40 hexadecimal digits.
std::string normalize_revision(std::string_view text);
bool is_full_revision(std::string_view text);

// An absolute path of an executable `git` on PATH, if any.
std::optional<std::filesystem::path> find_git_executable();

// `git rev-parse HEAD` in the folder (argument vector, no shell), bounded by the
// timeout; the revision when git exits 0 with a full revision.
std::optional<std::string> git_head_revision(std::filesystem::path const& git, std::filesystem::path const& folder,
    std::chrono::milliseconds timeout = GIT_REVISION_TIMEOUT);

// The trusted revision: the first identity file whose source_revision is a full
// revision; only when none has one, the git query (when a git path is given) in
// `git_folder`. Throws RevisionUnavailable otherwise.
std::string default_revision(std::vector<std::filesystem::path> const& identity_paths,
    std::optional<std::filesystem::path> const& git, std::filesystem::path const& git_folder,
    std::chrono::milliseconds git_timeout = GIT_REVISION_TIMEOUT);
// Over build_identity_candidates(), git found on PATH, in the program's folder.
std::string default_revision();

struct HardwareIdentity {
    std::string mode;        // "desktop-standard" ("windows-desktop-standard" on Windows)
    std::string fingerprint; // SHA-256 hex of "{os}|{machine}|{processor}"
};
HardwareIdentity default_hardware();

}
