/*
 * Dispatches a command line over a table of commands and turns the outcome into an exit status.
 * The table and both streams are passed in, so this code knows no command by itself.
 */
#include "app/cli_commands.h"

#include "core/failure.h"

#include <algorithm>
#include <exception>
#include <ostream>

namespace tallywick::app {

void print_cli_usage(std::span<CliCommand const> commands, std::ostream& err)
{
    bool first = true;
    for (auto const& command : commands) {
        // Seven spaces match the width of "usage: ", which keeps the command names aligned.
        err << (first ? "usage: " : "       ") << "tallywick-cli " << command.name;
        if (!command.arguments.empty())
            err << " " << command.arguments;
        err << "\n         " << command.summary << "\n";
        first = false;
    }
}

int run_cli_command(std::span<CliCommand const> commands, std::vector<std::string> const& args, std::ostream& out,
    std::ostream& err)
{
    auto found = args.empty() ? commands.end()
                              : std::ranges::find(commands, std::string_view(args[0]), &CliCommand::name);
    if (found == commands.end()) {
        print_cli_usage(commands, err);
        return kCliWrongArguments;
    }
    int status = 0;
    try {
        // args cannot be empty here, since that case ended above, so subspan(1) is valid; a
        // command given alone gets an empty span.
        status = found->handler(std::span<std::string const>(args).subspan(1), out, err);
    } catch (...) {
        // Process boundary: whatever a command lets through is said once, never a crash.
        err << "tallywick-cli " << found->name << ": " << core::describe_exception(std::current_exception()).message << "\n";
        return 1;
    }
    if (status == kCliWrongArguments)
        print_cli_usage(commands, err);
    return status;
}

}
