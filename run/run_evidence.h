#pragma once

// The sealed run evidence file: its keys, digests, file hashing, the output
// inventory and the path rules the writer and the validator share.

#include "core/failure.h"
#include "core/json.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::run {

inline constexpr int RUN_EVIDENCE_SCHEMA_VERSION = 1;
// Under the run root.
inline constexpr std::string_view RUN_EVIDENCE_RELATIVE_PATH = "diagnostics/run_evidence.json";
// The output folder an evidence file can be checked against, under the run root.
inline constexpr std::string_view RUN_EVIDENCE_OUTPUT_FOLDER = "output";

// The evidence file's keys in the order they are written.
inline constexpr std::array<std::string_view, 21> RUN_EVIDENCE_KEYS { "schema_version", "run_id", "run_root",
    "candidate_revision", "candidate_version", "validation_required", "manifest_included_count", "scope",
    "scope_digest", "hardware_mode", "hardware_fingerprint", "started_monotonic_seconds", "ended_monotonic_seconds",
    "elapsed_seconds", "started_at_utc", "ended_at_utc", "lineage", "lineage_digest", "output_inventory",
    "inventory_sha256", "evidence_digest" };

inline constexpr std::array<std::string_view, 10> EVIDENCE_SCOPE_KEYS { "date_from", "date_to", "before_exclusive",
    "account_domain", "account_channel", "mailbox", "target_identifier", "run_mode", "hardware_mode",
    "hardware_fingerprint" };

inline constexpr std::array<std::string_view, 10> LINEAGE_ROW_KEYS { "run_id", "document_id", "source_email_uid",
    "source_chain_sha256s", "output_relative_path", "output_sha256", "output_size", "artifact_role",
    "transformation_type", "provider_type" };

// Capture, lineage and finalize failures; the text is the failure's code
// ("lineage_output_missing", "required_lineage_empty", ...). Those the user can
// mend also carry a reason code and a message.
class RunEvidenceError : public core::Failure {
public:
    explicit RunEvidenceError(std::string code, std::string reason_code = {}, std::string user_message = {})
        : core::Failure("RunEvidenceError", std::move(reason_code), std::move(user_message), std::move(code))
    {
    }
    std::string const& code() const { return text(); }
};

// A finalized evidence file that does not hold; the text is the validation code
// ("run_evidence_digest_mismatch", "lineage_output_mismatch", ...).
class RunEvidenceInvalid : public core::Failure {
public:
    explicit RunEvidenceInvalid(std::string code)
        : core::Failure("RunEvidenceInvalid", "", "", std::move(code))
    {
    }
    std::string const& code() const { return text(); }
};

struct FileDigest {
    std::string sha256;
    std::int64_t size { 0 };
};
// Read in 1 MiB chunks; throws core::Failure when the file cannot be read.
FileDigest hash_file(std::filesystem::path const& file);

bool is_full_sha256(std::string_view text);   // exactly 64 lower-case hexadecimal digits
bool is_full_revision(std::string_view text); // exactly 40 lower-case hexadecimal digits

// The path with every symbolic link and "."/".." resolved (missing tail parts kept
// as written), for comparing paths; throws std::filesystem::filesystem_error.
std::filesystem::path canonical_for_compare(std::filesystem::path const& path);
// True when `path` lies strictly below `root`, comparing the canonical forms of both
// component by component (so "/out-evil" is not below "/out").
bool is_inside(std::filesystem::path const& path, std::filesystem::path const& root);
bool same_path(std::filesystem::path const& a, std::filesystem::path const& b);

// `path` relative to `root` with forward slashes; both canonical.
std::string relative_forward_path(std::filesystem::path const& path, std::filesystem::path const& root);
// Backslashes turned into slashes, then case-folded: how inventory paths are ordered.
std::string folded_relative_path(std::string_view relative_path);

// Every regular file under the root (symbolic links are not followed or listed) as
// {relative_path, size, sha256}, ordered by folded relative path.
core::Json output_inventory(std::filesystem::path const& output_root);

// The digests of the evidence's sections. Each throws CanonicalJsonError (or
// core::Failure for a malformed section) when it cannot be computed.
std::string inventory_digest(core::Json const& inventory);
std::string scope_digest(core::Json const& scope);
std::string lineage_digest(core::Json const& lineage);
std::string evidence_digest(core::Json const& evidence); // without its evidence_digest key

// Monotonic clock readings as decimal seconds with nine fraction digits.
std::string monotonic_seconds_text(std::int64_t nanoseconds);
// ended - started in fixed-point notation, exact; none when either is not a decimal.
std::optional<std::string> elapsed_seconds_text(std::string_view started, std::string_view ended);

// An ISO-8601 time as UTC: "Z" and "+HH:MM"/"-HH:MM" zones are honoured, a time
// without a zone is taken as UTC. Nanoseconds since the epoch; none when unreadable.
// `zone_given` says whether the text carried a zone.
std::optional<std::int64_t> parse_iso_utc_nanoseconds(std::string_view text, bool* zone_given = nullptr);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
std::string utc_text_from_nanoseconds(std::int64_t nanoseconds);

// A run identifier fit to be one path component: every run of characters outside
// ASCII letters, digits, ".", "_" and "-" becomes "-", leading and trailing "-" and
// "." are stripped, "run" when nothing is left. Identifiers come from run-context
// files, so "../x" must not leave the folder it is joined to.
std::string safe_path_component(std::string_view run_id);

// Creates the parent folders and writes the JSON (indent two, non-ASCII kept) through
// a temporary sibling that is synced and moved over the target. Returns the path.
std::filesystem::path atomic_write_json(std::filesystem::path const& path, core::Json const& payload);

}
