#pragma once

#include "core/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::run {

// One archived outcome as the evidence reads it. The archive's own types stay above
// this library; the application translates its report into these.
struct LineageSource {
    bool duplicate { false };
    bool resolved { false };           // the extraction outcome's status is "resolved"
    std::string document_id;           // of the candidate's document identity
    std::string source_message_uid;
    std::string source_kind;
    std::string archive_path;          // the archived file
    std::string candidate_source_path; // the candidate's own source path
    core::Json payload = core::Json::object();          // the outcome's legacy payload
    core::Json candidate_legacy = core::Json::object(); // the candidate's legacy mapping
};

// Keys, matched without regard to case, whose text values name source files.
inline constexpr std::string_view SOURCE_PATH_KEYS[] = { "filepath", "pdf_path", "source_path", "staged_path",
    "original_path", "converted_path", "downloaded_path", "converted_pdf_path" };

// The lineage rows of the archived, non-duplicate, resolved outcomes, in order. Throws
// RunEvidenceError: lineage_document_identity_invalid, lineage_source_uid_missing,
// lineage_output_missing, lineage_output_escape, lineage_source_chain_missing.
core::Json build_lineage(std::vector<LineageSource> const& sources, std::string_view run_id,
    std::filesystem::path const& output_root);

}
