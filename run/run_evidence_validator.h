#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <string>

namespace tallywick::run {

// Checks a finalized evidence file against the run root it names and the output
// folder run_root/output as it is now. Returns each lineage output file's resolved,
// case-folded path with its SHA-256. Throws RunEvidenceInvalid with the code of the
// first check that fails (the order is fixed: keys and identity, validation scope,
// evidence digest, scope, timing, output folder and rows' files, inventory, lineage
// digest, lineage rows). Nothing in the program calls it on its own runs; support
// tooling does.
std::map<std::string, std::string> validate_finalized_run_evidence(
    core::Json const& evidence, std::filesystem::path const& run_root);

}
