// The tallywick-cli executable as support staff run it. Only URLs that need no name
// lookup are checked, so nothing leaves the machine.

#include "core/json.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tallywick::net {
namespace {

// The exit code stays -1 unless the child was started and ended by itself, so -1 covers both a
// failed spawn and death by a signal. Only standard output is collected.
struct Run {
    int exit_code { -1 };
    std::string out;
};

// The env list is the child's whole environment, not an addition to the test's own. With the
// default empty list no proxy setting of the machine can reach the program and change its answers.
Run run_cli(std::vector<std::string> args, std::vector<std::string> env = {})
{
    std::string program = std::string(TW_BINARY_DIR) + "/bin/tallywick-cli";
    EXPECT_TRUE(std::filesystem::exists(program)) << program;
    // The program name goes in before any pointer is taken: inserting later could move the strings
    // and leave argv pointing at freed memory.
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // posix_spawn takes no counts, so a null pointer has to end each array.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& item : env)
        envp.push_back(item.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading. While it stays open, read never
    // reports the end of the output and the loop below would hang.
    close(pipe_fds[1]);
    Run run;
    if (rc != 0) {
        close(pipe_fds[0]);
        ADD_FAILURE() << "spawn failed";
        return run;
    }
    char buffer[4096];
    // Output is drained before waitpid, because a child that fills the pipe blocks until someone
    // reads and would never exit.
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Parses each newline-terminated piece as one JSON value. For "{}\n{}\n" it returns two values and
// start ends at 6, the text's size; a tail without a newline is not parsed but fails the final
// check.
std::vector<core::Json> lines_of(std::string const& text)
{
    std::vector<core::Json> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(core::parse_json(text.substr(start, end - start)));
    EXPECT_EQ(start, text.size()) << "every line ends with a newline";
    return out;
}

TEST(CheckUrlCliTest, PrintsTheRecordOrTheRefusalForEachUrl)
{
    auto run = run_cli({ "check-url", "HTTPS://1.1.1.1:443/dns-query?name=x#f", "http://[2606:4700:4700::1111]/", "http://127.0.0.1:8080/",
        "http://0x7f.1/", "file:///etc/passwd", "http://user:pw@8.8.8.8/", "http://LOCALHOST./", "http://[fe80::1%25eth0]/", "" });
    // Seven of the nine URLs are refused, yet the run still exits with 0: a refusal is an ordinary
    // output line.
    EXPECT_EQ(run.exit_code, 0);
    auto lines = lines_of(run.out);
    // An assertion that stops the test, since the checks below index up to lines[8].
    ASSERT_EQ(lines.size(), 9u);
    // The scheme comes back in lower case and the fragment is dropped, while the explicit port and
    // the query stay.
    EXPECT_EQ(lines[0].dump(), R"({"url":"https://1.1.1.1:443/dns-query?name=x","host":"1.1.1.1","port":443,)"
                               R"("resolved_addresses":["1.1.1.1"],"public_addresses":["1.1.1.1"],"transport_mode":"direct"})");
    EXPECT_EQ(lines[1]["url"], "http://[2606:4700:4700::1111]/");
    EXPECT_EQ(lines[1]["host"], "2606:4700:4700::1111");
    char const* refusals[] = {
        "URL_POLICY_REJECTED: port is not allowed; url=http://127.0.0.1:8080/<redacted>",
        "URL_POLICY_REJECTED: hostname is invalid; url=http://127.0.0.1/<redacted>",
        "URL_POLICY_REJECTED: scheme must be http or https; url=<invalid-url>",
        "URL_POLICY_REJECTED: credentials are not allowed; url=http://8.8.8.8/<redacted>",
        "URL_POLICY_REJECTED: localhost is not allowed; url=http://localhost/<redacted>",
        "URL_POLICY_REJECTED: literal destination is not globally routable; url=http://[fe80::1]/<redacted>",
        "URL_POLICY_REJECTED: scheme must be http or https; url=<invalid-url>",
    };
    for (size_t i = 0; i < std::size(refusals); ++i)
        EXPECT_EQ(lines[2 + i], (core::Json { { "error", refusals[i] } })) << i;
}

TEST(CheckUrlCliTest, ProxyFromTheEnvironmentShowsInTheTransportMode)
{
    // Only http_proxy is set, so the http URL goes by proxy and the https one stays direct.
    auto run = run_cli({ "check-url", "http://8.8.8.8/", "https://9.9.9.9/" }, { "http_proxy=http://127.0.0.1:3128" });
    EXPECT_EQ(run.exit_code, 0);
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["transport_mode"], "proxy");
    EXPECT_EQ(lines[1]["transport_mode"], "direct");

    // A proxy whose port is not a number fails the whole run with 1 and no output, even though the
    // variable is for https and the URL is http.
    auto broken = run_cli({ "check-url", "http://8.8.8.8/" }, { "https_proxy=http://127.0.0.1:port" });
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    // Wrong usage has its own code, 2: no command, a command without URLs, or a command other than
    // the ones accepted.
    EXPECT_EQ(run_cli({}).exit_code, 2);
    EXPECT_EQ(run_cli({ "check-url" }).exit_code, 2);
    EXPECT_EQ(run_cli({ "fetch", "http://8.8.8.8/" }).exit_code, 2);
    EXPECT_EQ(run_cli({ "fetch", "http://8.8.8.8/" }).out, "");
}

}
}
