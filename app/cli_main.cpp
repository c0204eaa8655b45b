// tallywick-cli: support commands for staff who need to know why the program did
// what it did. Adding a command is one row here plus its handler in its subsystem.

#include "app/cli_commands.h"
#include "app/cli_run_command.h"
#include "app/evidence_check_command.h"
#include "app/truth_audit_module.h"
#include "mail/eml_harvest_command.h"
#include "net/url_check_command.h"

#include <array>
#include <iostream>
#include <string>
#include <vector>

namespace {

using tallywick::app::CliCommand;

// Each row gives name, arguments, summary and handler in that order. The usage lists the rows as
// they stand, and the lookup takes the first matching name, so a repeated name would hide the
// later row. The arguments text is only printed, so a handler that accepts something new needs its
// text changed here too.
constexpr std::array kCommands {
    CliCommand { "check-url", "URL [URL...]", "Checks each URL with the public URL policy and prints one JSON object per URL.", tallywick::net::check_url_command },
    CliCommand { "evidence-check", "PATH", "Says whether a sealed run evidence file is valid, else the first check and section that fail.", tallywick::app::evidence_check_command },
    CliCommand { "truth-manifest", "--truth-manifest PATH [--output PATH]", "Checks a truth manifest: finalized, nothing pending, every included row complete with its raw file.", tallywick::app::truth_manifest_command },
    CliCommand { "run", "--mail-folder PATH --save PATH [--from YYYY-MM-DD --to YYYY-MM-DD] [--company NAME] [--api-key-env VAR]",
        "Runs the whole job on a local mail folder or mbox file without a window: prints the run's log and a summary, exits 0 only when the run completed.",
        tallywick::app::run_command },
    CliCommand { "harvest-eml", "OUTPUT_DIR FILE", "Harvests one message file as a mailbox message, staging under OUTPUT_DIR, and prints one JSON line.", tallywick::mail::harvest_eml_command },
};

}

int main(int argc, char** argv)
{
    // argv[0] is the program's own name and is left out, so args[0] is the command: "tallywick-cli
    // check-url X" has argc 3 and gives two strings.
    std::vector<std::string> args(argv + 1, argv + argc);
    return tallywick::app::run_cli_command(kCommands, args, std::cout, std::cerr);
}
