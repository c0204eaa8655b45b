#pragma once

// The audit module built into the program. The authoritative audit of a mailbox runs
// outside the application after the batch; inside, the module only says so, and its
// manifest check tells support staff whether a truth manifest is ready to be used.

#include "core/json.h"

#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace tallywick::app {

// {status "skipped", reason "STRICT_TRUTH_AUDIT_RUNS_AFTER_BATCH", email_domain (after
// the last "@", lower-cased), has_auth_code, date_from, date_to}. Never the address or
// the code themselves.
core::Json collect_truth_table(
    std::string_view email_address, std::string_view auth_code, std::string_view date_from, std::string_view date_to);

// Fields every included row of a truth manifest must carry.
inline constexpr std::string_view TRUTH_MANIFEST_REQUIRED_FIELDS[] = { "truth_type", "document_role", "invoice_date",
    "seller", "amount", "source_email_id", "file_name", "raw_path", "evidence" };

// {manifest, finalized, included_count, excluded_count, errors} for a manifest
// mapping read from `manifest_path`; a relative raw_path is taken from the
// manifest's folder.
core::Json check_truth_manifest(core::Json const& manifest, std::filesystem::path const& manifest_path);

// tallywick-cli truth-manifest --truth-manifest PATH [--output PATH]: prints the
// check (and writes it to --output); status 1 when the manifest has errors or
// cannot be read.
int truth_manifest_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err);

}
