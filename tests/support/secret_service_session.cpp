/*
 * Gives the test process a private D-Bus session bus with an unlocked gnome-keyring behind it, all
 * kept in a temporary folder. The constructor writes the bus configuration, spawns the daemons,
 * polls until the default collection answers and only then points this process's environment at
 * the bus. lookup() and store() run secret-tool against that bus through run_tool(), which builds
 * on spawn() and wait_for(). stop() finds the daemons through /proc, ends them and restores the
 * environment.
 */
#include "tests/support/secret_service_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallywick::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The keyring is created on first unlock; gnome-keyring creates none for an empty
// password, so the test keyring has a fixed one.
constexpr char const* KEYRING_PASSWORD = "tallywick-test-keyring";

// Keeps an unset variable (nullopt) apart from one set to an empty string. The value is copied
// because a later setenv() may invalidate the pointer from getenv().
std::optional<std::string> get_env(char const* name)
{
    char const* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// A file that cannot be opened reads as an empty string; the /proc readers below rely on that for
// processes that have just ended.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The current environment with some names replaced or removed.
std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::optional<std::string>>> const& changes)
{
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        // Compares the whole name up to '=', so a change to HOME leaves HOMEPAGE alone. Changed
        // names are dropped here and the ones with a value are added once at the end, which avoids
        // duplicates.
        std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (auto const& change : changes)
            changed = changed || change.first == name;
        if (!changed)
            out.push_back(text);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            out.push_back(name + "=" + *value);
    }
    return out;
}

// What spawn() needs to start a child. A stdin_fd of -1 means /dev/null, and a real descriptor
// still belongs to the caller, who closes it after the spawn.
struct SpawnSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int stdin_fd { -1 };
    fs::path stdout_path;
    fs::path stderr_path;
    bool own_process_group { false };
};

pid_t spawn(SpawnSpec const& spec)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on descriptor 0 loses the close-on-exec flag, so the child keeps its input
    // while the pipe's original ends close at exec.
    if (spec.stdin_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.stdin_fd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output is truncated, so it holds just the latest run, while errors are appended and
    // pile up over the runs that share a file.
    posix_spawn_file_actions_addopen(&actions, 1, spec.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, spec.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (spec.own_process_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group numbered like the child's own pid, which lets stop() signal it
        // as -m_pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    // These pointers reach into the strings of spec, which must stay unchanged until the spawn
    // call returns.
    std::vector<char*> argv;
    for (auto const& a : spec.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& e : spec.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + spec.argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Exit status, or nullopt when the process is still running at the deadline.
std::optional<int> wait_for(pid_t pid, std::chrono::steady_clock::duration bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        // Does not block, so the deadline can be checked between tries. A child ended by a signal
        // is reported the shell's way: SIGKILL (9) gives 137. On nullopt the child has not been
        // reaped, and the caller has to kill and wait for it.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::string process_name(pid_t pid)
{
    // The kernel cuts this name to 15 characters, which is enough for the "dbus-daemon" that
    // stop() compares with.
    std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces, so read after the last ')'.
        std::string stat = read_text(entry.path() / "stat");
        // From "42 (a b) S 7 ..." this leaves " S 7 ...", so state is "S" and ppid is 7. A process
        // that ended during the scan has no ')' and is skipped.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

struct ToolResult {
    int status { -1 };
    std::string output;
};

// Runs a short-lived tool to its end (killed after a generous bound).
ToolResult run_tool(std::vector<std::string> argv, std::vector<std::string> env, fs::path const& scratch,
    std::optional<std::string> const& input = std::nullopt)
{
    // Runs that share a scratch folder overwrite this file, so they must come one after the other.
    fs::path out = scratch / "tool.out";
    int pipe_fds[2] = { -1, -1 };
    if (input) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        // The child does not exist yet, so the input has to fit in the pipe's buffer; a larger one
        // would block here. Closing the write end afterwards gives the tool an end of file right
        // after the input.
        if (::write(pipe_fds[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            throw std::runtime_error("pipe write failed");
        ::close(pipe_fds[1]);
    }
    SpawnSpec spec { std::move(argv), std::move(env), pipe_fds[0], out, scratch / "tool.err", false };
    pid_t pid = spawn(spec);
    if (pipe_fds[0] >= 0)
        ::close(pipe_fds[0]);
    std::optional<int> status = wait_for(pid, 60s);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("tool did not finish: " + spec.argv[0]);
    }
    return { *status, read_text(out) };
}

}

// m_previous is read through m_name, because the parameter has been moved from by then; this needs
// m_name to be declared first. Objects for the same variable must end in reverse order to bring
// the first value back.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, std::optional<std::string> value)
    : m_name(std::move(name))
    , m_previous(get_env(m_name.c_str()))
{
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (m_previous)
        ::setenv(m_name.c_str(), m_previous->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

SecretServiceSession::SecretServiceSession()
{
    fs::path home = m_dir / "home";
    fs::path runtime = m_dir / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    fs::path socket = m_dir / "bus";
    m_bus_address = "unix:path=" + socket.string();

    // A session bus that listens where we know, without service activation: only the
    // daemon we start answers for the Secret Service.
    fs::path config = m_dir / "bus.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>"
            << m_bus_address
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    // Home and XDG folders move into the temporary folder, so the user's own keyring is neither
    // read nor changed. The old bus address is removed, and dbus-run-session sets the new one for
    // the daemon it starts.
    std::vector<std::string> env = environment_with({
        { "HOME", home.string() },
        { "XDG_RUNTIME_DIR", runtime.string() },
        { "XDG_DATA_HOME", (home / ".local/share").string() },
        { "XDG_CONFIG_HOME", (home / ".config").string() },
        { "XDG_CACHE_HOME", (home / ".cache").string() },
        { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        { "DISPLAY", std::nullopt },
        { "WAYLAND_DISPLAY", std::nullopt },
    });

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string password = KEYRING_PASSWORD;
    // Written before the daemon starts: the pipe buffers it and no reader can vanish.
    bool written = ::write(pipe_fds[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(pipe_fds[1]);
    if (!written) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("pipe write failed");
    }
    // setpriv ties every daemon to this process: a crashed test leaves none behind.
    fs::path daemon_wrapper = m_dir / "dbus-daemon";
    {
        std::ofstream out(daemon_wrapper);
        out << "#!/bin/sh\nexec setpriv --pdeathsig KILL -- dbus-daemon \"$@\"\n";
    }
    ::chmod(daemon_wrapper.c_str(), 0700);
    // setpriv replaces itself with the program it runs, so m_pid is dbus-run-session and the bus
    // and the keyring daemon are its direct children, as stop() expects. The death signal is not
    // inherited across fork, hence a setpriv at each level. --unlock reads the password from
    // standard input, the pipe filled above.
    SpawnSpec spec {
        { "setpriv", "--pdeathsig", "KILL", "--", "dbus-run-session", "--dbus-daemon=" + daemon_wrapper.string(),
            "--config-file=" + config.string(), "--", "setpriv", "--pdeathsig", "KILL", "--", "gnome-keyring-daemon",
            "--foreground", "--unlock", "--components=secrets" },
        env, pipe_fds[0], m_dir / "daemon.out", m_dir / "daemon.err", true
    };
    try {
        m_pid = spawn(spec);
    } catch (...) {
        ::close(pipe_fds[0]);
        throw;
    }
    ::close(pipe_fds[0]);

    // Ready once the default collection answers (the unlocked login keyring).
    std::vector<std::string> probe_env = environment_with({ { "DBUS_SESSION_BUS_ADDRESS", m_bus_address } });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool ready = false;
    while (!ready) {
        int status = 0;
        // This call has reaped the process, so m_pid is cleared before the throw and its number is
        // not used again.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("the Secret Service session ended at start: " + daemon_output());
        }
        // Until the bus has created its socket, a probe could only fail.
        if (fs::exists(socket)) {
            ToolResult probe = run_tool({ "dbus-send", "--bus=" + m_bus_address, "--print-reply",
                                            "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service.ReadAlias", "string:default" },
                probe_env, m_dir.path());
            // An exit status of 0 is not enough: the service answers "/" for an alias that is not
            // set, so the reply must name a collection.
            ready = probe.status == 0 && probe.output.find("/org/freedesktop/secrets/collection/") != std::string::npos;
        }
        if (!ready) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Read before stop(), so the message is not mixed with what the daemons print
                // while shutting down. The destructor does not run when a constructor throws, so
                // stop() has to be called here.
                std::string output = daemon_output();
                stop();
                throw std::runtime_error("the Secret Service did not come up: " + output);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    // Set last, so a failed start leaves the environment as it was. The optional lets stop() undo
    // it before the object itself ends.
    m_address.emplace("DBUS_SESSION_BUS_ADDRESS", m_bus_address);
}

SecretServiceSession::~SecretServiceSession()
{
    stop();
}

void SecretServiceSession::stop()
{
    // Makes a repeated call harmless: with m_pid at -1, the group signals below would go to
    // process 1.
    if (m_pid > 0) {
        // Ending the keyring daemon lets dbus-run-session end the bus and reap both;
        // signalling the whole group would leave them to init.
        bool signalled = false;
        for (pid_t child : children_of(m_pid)) {
            if (process_name(child) != "dbus-daemon")
                signalled = ::kill(child, SIGTERM) == 0 || signalled;
        }
        if (!signalled)
            ::kill(-m_pid, SIGTERM);
        if (!wait_for(m_pid, 20s)) {
            ::kill(-m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Whatever of the group outlived its leader.
        ::kill(-m_pid, SIGKILL);
        // The leader has been waited for and its number may be reused, so it must not be signalled
        // again.
        m_pid = -1;
    }
    m_address.reset();
}

std::optional<std::string> SecretServiceSession::lookup(std::string const& service, std::string const& account) const
{
    std::vector<std::string> env = environment_with({ { "DBUS_SESSION_BUS_ADDRESS", m_bus_address } });
    ToolResult result = run_tool({ "secret-tool", "lookup", "service", service, "username", account }, env, m_dir.path());
    // A secret that is not there and a tool that failed both give nullopt; the output is otherwise
    // returned untrimmed.
    if (result.status != 0)
        return std::nullopt;
    return result.output;
}

void SecretServiceSession::store(std::string const& service, std::string const& account, std::string const& secret) const
{
    std::vector<std::string> env = environment_with({ { "DBUS_SESSION_BUS_ADDRESS", m_bus_address } });
    // The secret goes in through standard input, so it does not appear in the argument list, and
    // no newline is added to it.
    ToolResult result = run_tool({ "secret-tool", "store", "--label=planted by a test", "service", service, "username",
                                     account },
        env, m_dir.path(), secret);
    if (result.status != 0)
        throw std::runtime_error("secret-tool store failed");
}

SecretServiceSession& shared_secret_service_session()
{
    // Built on the first call, even with several threads calling; if the constructor throws, the
    // next call tries again.
    static SecretServiceSession session;
    return session;
}

std::string SecretServiceSession::daemon_output() const
{
    // Standard output comes first and errors after it, so the text is not in order of time.
    return read_text(m_dir / "daemon.out") + read_text(m_dir / "daemon.err");
}

}
