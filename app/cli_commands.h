#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::app {

// tallywick-cli's support commands. The table itself is in cli_main.cpp; each handler
// lives in the subsystem the command belongs to.

// A handler gets the arguments after the command's name and returns the exit status:
// 0 done, 1 failed (said on err), kCliWrongArguments to have the usage printed.
using CliHandler = int (*)(std::span<std::string const> arguments, std::ostream& out, std::ostream& err);

inline constexpr int kCliWrongArguments = 2;

struct CliCommand {
    std::string_view name;
    std::string_view arguments; // as the usage shows them, e.g. "URL [URL...]"
    std::string_view summary; // one sentence
    CliHandler handler;
};

// Every command's usage line and summary, in table order.
void print_cli_usage(std::span<CliCommand const> commands, std::ostream& err);

// Runs the command args[0] names with the rest. No command, an unknown one, or a
// handler's kCliWrongArguments prints the usage on err and returns 2; a handler's
// unexpected failure is said on err and returns 1.
int run_cli_command(std::span<CliCommand const> commands, std::vector<std::string> const& args, std::ostream& out,
    std::ostream& err);

}
