#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace tallywick::app {

// tallywick-cli run --mail-folder PATH --save PATH [--from YYYY-MM-DD --to YYYY-MM-DD]
//                   [--company NAME] [--api-key-env VAR]
// The whole run on a local mail folder (or mbox file) without a window, through the
// application object the page uses: its log lines (masked) go to `out` as they come,
// then a summary (filed, held, by type). Exit status 0 only when the run completed;
// Ctrl-C or SIGTERM asks the run to stop as the page's stop button does (status 130).
// The API key is read only from the environment variable --api-key-env names; the
// user's stored settings and secrets are neither read nor changed (the run's choices
// live in a private settings file that is removed at the end).
int run_command(std::span<std::string const> arguments, std::ostream& out, std::ostream& err);

}
