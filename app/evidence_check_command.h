#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace tallywick::app {

// The part of an evidence file a validation code points at, for support staff.
std::string_view evidence_section_of(std::string_view code);

// tallywick-cli evidence-check PATH: validates a sealed evidence file against the run
// root it lies in (PATH is {run root}/diagnostics/run_evidence.json) and prints
// "valid", or "invalid: {code} ({section})" for the first check that fails (status 1).
int evidence_check_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err);

}
