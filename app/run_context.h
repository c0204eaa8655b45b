#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::app {

inline constexpr char const* RUN_CONTEXT_ENV = "TALLYWICK_RUN_CONTEXT_PATH";

// The run context turns a session into a controlled run. A loaded context is a
// mapping with exactly the keys enabled, explicit_run_context, run_id, run_root,
// output_dir, staging_dir, diagnostics_dir, monitoring_dir, qc_dir,
// debug_trace_path, locked_email, locked_date_from, locked_date_to,
// disable_auto_local_scan, autostart_enabled, autostart_mode, autostart_delay_ms,
// autostart_token, controlled_run, validation_required, manifest_included_count.
// The empty context has the same keys (texts empty, flags false, integers 0) without
// controlled_run.

// Remembers the trimmed path as the process's explicit run-context path and sets
// TALLYWICK_RUN_CONTEXT_PATH to it; an empty path clears both.
void set_explicit_run_context_path(std::string_view path);
std::optional<std::filesystem::path> explicit_run_context_path();

core::Json empty_run_context();

// Read afresh on every call: the explicit path, else TALLYWICK_RUN_CONTEXT_PATH. No
// path, a missing or unreadable file, a non-object or `enabled` false give the
// empty context; nothing here ever throws because of the file.
core::Json load_run_context();
// The same for one file; `explicit_path` is reported as explicit_run_context.
core::Json load_run_context_file(std::filesystem::path const& file, bool explicit_path);

// `enabled` is true.
bool is_controlled_run(core::Json const& context);

// For an enabled context, creates run_root, output_dir, staging_dir,
// diagnostics_dir, monitoring_dir and qc_dir (with parents, the non-empty ones).
// Failures reach the caller.
void ensure_run_context_dirs(core::Json const& context);
// The folders ensure_run_context_dirs creates, in that order.
std::vector<std::filesystem::path> run_context_dirs(core::Json const& context);

// Every run of characters outside letters, digits, ".", "_" and "-" becomes "-";
// leading and trailing "-" and "." are stripped; "run" when nothing is left.
std::string safe_run_identifier(std::string_view run_id);

// The context's staging_dir, else `fallback_root`/staging, made absolute, joined
// with the safe run identifier. Not created here (the run lifecycle creates it).
std::filesystem::path make_run_staging_dir(
    core::Json const& context, std::string_view run_id, std::filesystem::path const& fallback_root);

// What get_run_context answers and the run configuration record starts from.
core::Json serialize_run_context(core::Json const& context);

// Text of a context key ("" when absent or not a text).
std::string context_text(core::Json const& context, std::string_view key);

}
