#pragma once

#include <ostream>
#include <string>
#include <vector>

// `tallywick-cli probe FILE…`, for support staff who want to know why a document went
// to the model service.
namespace tallywick::extract {

// Prints, per file and in order, one compact JSON object on its own line:
// {"file", "status" ("resolved", "needs_remote" or "invalid"), "engine",
// "reason_code", "result" (the fields record after the result boundary, or null)},
// plus "detail" when the file could not be read. A missing or unreadable file gets
// its own "invalid" line; the command never stops at one bad file. Returns 0 when
// every file was answered, 2 without files (usage on `err`).
int run_probe_command(std::vector<std::string> const& files, std::ostream& out, std::ostream& err);

}
