#pragma once

#include <iosfwd>
#include <span>
#include <string>

// tallywick-cli's "harvest-eml OUTPUT_DIR FILE": one message file harvested as a
// message of the mailbox is (the walk, archives, decisions and staging), without a
// session, short-link expansion or body receipts. Files are staged under
// OUTPUT_DIR/staging, the diagnostic streams written under OUTPUT_DIR/monitoring,
// and one JSON line is printed: {"file", "resolved", "terminal_status", "subject",
// "attachments" (every part naming a file, as the message's diagnostic lists it),
// "records" (the source records)}. Used to check the harvester against mail nobody
// here wrote.
namespace tallywick::mail {

// Returns 0 when the message was harvested (resolved or not, the line says which),
// 1 when the file cannot be read or the folder made (said on err), 2 for wrong
// arguments.
int harvest_eml_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err);

}
