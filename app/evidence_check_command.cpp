/*
 * Checks one sealed evidence file from the command line and reports the verdict as text and exit
 * status. The file is parsed, the run root is worked out from its path, and the validator signals
 * the first problem by throwing. The handlers turn that into one verdict line on out, while
 * details of read failures go to err.
 */
#include "app/evidence_check_command.h"

#include "app/cli_commands.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "run/run_evidence.h"
#include "run/run_evidence_validator.h"

#include <ostream>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

struct SectionOfCode {
    std::string_view code;
    std::string_view section;
};

constexpr SectionOfCode SECTIONS[] = {
    { "invalid_run_evidence", "identity and keys" },
    { "validation_evidence_scope_mismatch", "validation scope" },
    { "run_evidence_digest_mismatch", "evidence digest" },
    { "run_evidence_scope_mismatch", "scope" },
    { "invalid_timing_boundary", "monotonic timing" },
    { "invalid_run_time", "UTC times" },
    { "lineage_output_mismatch", "output files" },
    { "lineage_output_escape", "output files" },
    { "run_evidence_inventory_mismatch", "output inventory" },
    { "missing_document_lineage", "lineage" },
    { "invalid_document_lineage", "lineage" },
    { "lineage_digest_mismatch", "lineage digest" },
    { "lineage_contains_forbidden_identity", "lineage" },
    { "duplicate_lineage_assignment", "lineage" },
};

}

// Looks the code up by exact match: "lineage_output_escape" gives "output files". A code absent
// from the table still gets a section, "file".
std::string_view evidence_section_of(std::string_view code)
{
    for (auto const& entry : SECTIONS)
        if (entry.code == code)
            return entry.section;
    return "file";
}

int evidence_check_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err)
{
    // Nothing is printed here; the caller learns of the wrong argument count from the returned
    // status alone.
    if (arguments.size() != 1)
        return kCliWrongArguments;
    fs::path file(arguments[0]);
    core::Json evidence;
    try {
        evidence = core::parse_json(core::read_file(file));
    } catch (core::Failure const& failure) {
        err << "tallywick-cli evidence-check: cannot read the evidence file: " << failure.text() << "\n";
        out << "invalid: unreadable (file)\n";
        return 1;
    }
    // The path is made absolute first because a bare "run_evidence.json" has no parents to climb.
    // For /runs/a/diagnostics/run_evidence.json the first step gives /runs/a/diagnostics and the
    // second /runs/a.
    fs::path run_root = fs::absolute(file).parent_path().parent_path();
    try {
        run::validate_finalized_run_evidence(evidence, run_root);
    } catch (run::RunEvidenceInvalid const& invalid) {
        out << "invalid: " << invalid.code() << " (" << evidence_section_of(invalid.code()) << ")\n";
        return 1;
    } catch (core::Failure const& failure) {
        // Output files that cannot be read while checking them.
        err << "tallywick-cli evidence-check: " << failure.text() << "\n";
        out << "invalid: unreadable_output (output files)\n";
        return 1;
    } catch (fs::filesystem_error const& failure) {
        err << "tallywick-cli evidence-check: " << failure.what() << "\n";
        out << "invalid: unreadable_output (output files)\n";
        return 1;
    }
    out << "valid\n";
    return 0;
}

}
