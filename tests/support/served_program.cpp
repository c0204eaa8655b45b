/*
 * Starts a program as a child process with a controlled environment and drives it over loopback
 * HTTP. The constructor spawns it, lets a thread collect its output through a pipe, and polls that
 * text until the serve line yields the port and token that call() then uses. The collected text is
 * shared between threads, so m_lock guards it. A failed start doesn't throw: m_port stays 0 and
 * the output remains readable. Destruction ends the process first, then joins the reader, then
 * closes the pipe.
 */
#include "tests/support/served_program.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#error "cpp-httplib must be used through tw_test_support (pkg-config cpp-httplib)"
#endif
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallywick::test_support {

using namespace std::chrono_literals;

ServedProgram::ServedProgram(std::filesystem::path const& program, std::filesystem::path const& home,
    std::vector<std::pair<std::string, std::string>> env)
{
    std::vector<std::string> environment;
    // Tells which inherited variables to drop: those the caller supplies, plus session and display
    // settings that would tie the child to the user's desktop.
    auto overridden = [&](std::string const& name) {
        for (auto const& [key, value] : env)
            if (key == name)
                return true;
        return name == "HOME" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS"
            || name == "TALLYWICK_RUN_CONTEXT_PATH" || name == "XDG_RUNTIME_DIR" || name.starts_with("XDG_");
    };
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        // The name is the text before the first '=', so "A=b=c" is tested as "A".
        if (!overridden(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    // A value the caller gives replaces the default instead of standing after it
    // (the first entry of a name is the one a program reads).
    auto given = [&](std::string const& name) {
        for (auto const& [key, value] : env)
            if (key == name)
                return true;
        return false;
    };
    environment.push_back("HOME=" + home.string());
    for (auto const& [key, value] : { std::pair<std::string, std::string> { "XDG_RUNTIME_DIR", home.string() },
             { "NO_AT_BRIDGE", "1" }, { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } }) {
        if (!given(key))
            environment.push_back(key + "=" + value);
    }
    // A HOME in `env` is skipped, since the `home` argument has already set it.
    for (auto const& [key, value] : env)
        if (key != "HOME")
            environment.push_back(key + "=" + value);

    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the dup2 actions below leave it
    // only copies 1 and 2.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child leader of a new group whose id is its pid, which is why kill(-m_pid)
    // reaches its descendants but not the test.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> argv { program.string(), "--serve" };
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // These pointers refer into the strings of `environment`, so that vector must not change
    // before the spawn.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    m_out_fd = pipe_fds[0];
    if (rc != 0)
        return;
    m_pid = pid;
    m_reader = std::thread([this] {
        char buffer[4096];
        for (;;) {
            // The blocking read stays outside the lock so output() isn't held up. It returns 0
            // once no process holds the write end, which requires the parent's copy to be closed
            // above.
            ssize_t got = ::read(m_out_fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            std::lock_guard lock(m_lock);
            m_output.append(buffer, static_cast<size_t>(got));
        }
    });
    // The closing newline is required so that a line split between two reads can't give a
    // shortened token. A line with ":41234/?token=ab12" and a newline gives port 41234 and token
    // "ab12".
    static std::regex const serve_line(R"(Tallywick is serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)\n)");
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(m_lock);
            std::smatch match;
            if (std::regex_search(m_output, match, serve_line)) {
                m_port = std::stoi(match[1]);
                m_token = match[2];
                return;
            }
        }
        int status = 0;
        // An early exit ends the wait at once. Clearing m_pid after reaping keeps stop() from
        // signalling a pid the system may have reused.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
}

ServedProgram::~ServedProgram()
{
    stop();
    if (m_reader.joinable())
        m_reader.join();
    if (m_out_fd >= 0)
        ::close(m_out_fd);
}

void ServedProgram::stop()
{
    // Nothing to do when the spawn failed or the child has already been reaped.
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Still running after 20 seconds of SIGTERM grace, so the group is killed and the wait can
    // block.
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

void ServedProgram::kill_group()
{
    if (m_pid <= 0)
        return;
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    // Makes serving() false again; with m_pid cleared too, the destructor's stop() returns at
    // once.
    m_port = 0;
}

ServedProgram::Answer ServedProgram::call(std::string const& method, core::Json arguments) const
{
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(120, 0);
    httplib::Headers headers { { "X-Tallywick-Token", m_token } };
    auto result = client.Post(("/api/" + method).c_str(), headers, core::dump_json(arguments, -1), "application/json");
    Answer answer;
    // Without an HTTP response the status stays 0, which sets a transport failure apart from an
    // HTTP error.
    if (!result)
        return answer;
    answer.status = result->status;
    try {
        answer.body = core::parse_json(result->body);
    } catch (std::exception const&) {
        // A body that isn't JSON is kept as a JSON string, so the caller can still see it.
        answer.body = result->body;
    }
    return answer;
}

std::string ServedProgram::output() const
{
    std::lock_guard lock(m_lock);
    return m_output;
}

}
