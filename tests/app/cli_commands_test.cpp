// tallywick-cli's dispatch over a table of commands, with handlers that show what
// they were given.

#include "app/cli_commands.h"

#include "core/failure.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>

namespace tallywick::app {
namespace {

// The brackets show where each argument starts and ends: "a" and "b c" print as "[a][b c]". The
// command's own name isn't among them.
int echo(std::span<std::string const> arguments, std::ostream& out, std::ostream&)
{
    for (auto const& argument : arguments)
        out << "[" << argument << "]";
    return 0;
}

int wants_one(std::span<std::string const> arguments, std::ostream&, std::ostream& err)
{
    // Returning this code is how a handler asks for the usage text, which the dispatcher prints
    // before ending with status 2. A plain 1 passes through with only the handler's own message.
    if (arguments.size() != 1)
        return kCliWrongArguments;
    err << "refused " << arguments[0] << "\n";
    return 1;
}

int throws(std::span<std::string const>, std::ostream&, std::ostream&)
{
    // The dispatcher catches this, reports the text after the command's name and returns 1.
    throw std::out_of_range("table index 7");
}

// The usage lists commands in this order. An empty argument text, as for "boom", leaves no space
// after the name.
constexpr std::array kTable {
    CliCommand { "echo", "WORD...", "Prints its words.", echo },
    CliCommand { "one", "THING", "Refuses one thing.", wants_one },
    CliCommand { "boom", "", "Fails.", throws },
};

constexpr char const* kUsage = "usage: tallywick-cli echo WORD...\n"
                               "         Prints its words.\n"
                               "       tallywick-cli one THING\n"
                               "         Refuses one thing.\n"
                               "       tallywick-cli boom\n"
                               "         Fails.\n";

struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

TEST(CliCommandsTest, DispatchesByNameAndPrintsTheUsageOfEveryCommandOnWrongArguments)
{
    // A handler's refusal gives 1 and a wrong call gives 2. Names are matched exactly, so "ECHO"
    // and "" are unknown and get the same usage as an empty command line.
    Case const cases[] = {
        { { "echo", "a", "b c" }, 0, "[a][b c]", "" },
        { { "echo" }, 0, "", "" },
        { { "one", "x" }, 1, "", "refused x\n" },
        { { "one" }, 2, "", kUsage },
        { { "one", "x", "y" }, 2, "", kUsage },
        { {}, 2, "", kUsage },
        { { "unknown", "x" }, 2, "", kUsage },
        { { "ECHO", "x" }, 2, "", kUsage },
        { { "" }, 2, "", kUsage },
        { { "boom" }, 1, "", "tallywick-cli boom: table index 7\n" },
    };
    for (auto const& c : cases) {
        // New streams for each case, so text from one can't turn up in the next.
        std::ostringstream out, err;
        EXPECT_EQ(run_cli_command(kTable, c.args, out, err), c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(out.str(), c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(err.str(), c.err) << testing::PrintToString(c.args);
    }
}

}
}
