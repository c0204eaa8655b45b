/*
 * Finds Chromium executables, builds a browser's command line, starts the browser as a child
 * process and cleans up after it. A path from chromium_candidates() can serve as
 * options.executable; the ChromiumProcess constructor checks it, makes a profile folder, asks
 * chromium_arguments() for the command line and spawns the browser with one pipe in each
 * direction. The object then owns the pid, the parent's two pipe ends and the profile.
 * terminate(), which the destructor also runs, gives these back and resets each member, so a
 * second call finds nothing left to do.
 */
#include "net/chromium_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tallywick::net {

namespace {

// Directories can carry the execute bit too, hence the regular-file test. The error_code overload
// turns a missing or unreadable path into false instead of an exception.
bool is_executable_file(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// mkdir() itself decides whether a name is free: it fails with EEXIST on an existing entry, so an
// old profile is never reused. Only that error is worth another random number; others end the loop
// at once.
std::filesystem::path fresh_profile(std::filesystem::path const& parent)
{
    std::filesystem::create_directories(parent);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto path = parent / ("chromium-profile-" + std::to_string(random()));
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        if (errno != EEXIST)
            break;
    }
    throw BrowserLaunchError("browser profile folder could not be made");
}

// Resetting the descriptor to -1 makes a repeated call harmless; otherwise it could close an
// unrelated file that has since received the same number.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}

std::vector<std::filesystem::path> chromium_candidates(ChromiumLocations const& locations)
{
    std::vector<std::filesystem::path> found;
    auto add = [&](std::filesystem::path path) {
        if (path.empty() || !path.is_absolute() || !is_executable_file(path))
            return;
        // Normalising first lets the duplicate check see "/usr/bin/../bin/chromium" and
        // "/usr/bin/chromium" as one path. It works on the text alone, so two symlinks to the same
        // program stay separate entries.
        path = path.lexically_normal();
        if (std::find(found.begin(), found.end(), path) == found.end())
            found.push_back(path);
    };
    if (!locations.runtime_dir.empty()) {
        for (char const* name : { "chromium", "chrome", "chrome-linux/chrome" })
            add(locations.runtime_dir / name);
    }
    add(locations.configured_path);
    char const* search = std::getenv("PATH");
    std::string path_text = search ? search : "";
    // Names form the outer loop, so an earlier name in the last PATH folder still ranks before a
    // later name in the first folder.
    for (auto const& name : locations.path_names) {
        size_t start = 0;
        // For "/usr/bin:/opt" (13 characters) start goes 0, 9, 14: the last entry ends at 13, and
        // the step past it ends the loop.
        while (start <= path_text.size()) {
            size_t end = path_text.find(':', start);
            if (end == std::string::npos)
                end = path_text.size();
            std::filesystem::path dir = path_text.substr(start, end - start);
            // Relative PATH entries would make the choice depend on the working folder.
            if (dir.is_absolute())
                add(dir / name);
            start = end + 1;
        }
    }
    return found;
}

std::vector<std::string> chromium_arguments(ChromiumLaunchOptions const& options, std::filesystem::path const& profile,
    bool as_root)
{
    // Chromium normally bypasses a proxy for loopback addresses; the "<-loopback>" rule below
    // withdraws that exception, so local URLs go to the sink as well.
    std::string sink = "http://127.0.0.1:" + std::to_string(options.proxy_sink_port);
    std::vector<std::string> args {
        options.executable.string(),
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile.string(),
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--no-pings",
        "--disable-extensions",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-breakpad",
        "--disable-gpu",
        "--mute-audio",
        "--metrics-recording-only",
        "--password-store=basic",
        "--disable-features=MediaRouter,DialMediaRouteProvider,OptimizationHints,Translate,AutofillServerCommunication,"
        "InterestFeedContentSuggestions,NetworkTimeServiceQuerying,PrivacySandboxSettings4",
        // Whatever escapes interception (sockets, WebRTC, preconnects, beacons) meets a
        // proxy that answers nothing, and no name resolves.
        "--proxy-server=" + sink,
        "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    };
    // Chromium refuses to start as root while its sandbox is on.
    if (as_root)
        args.push_back("--no-sandbox");
    for (auto const& extra : options.extra_arguments)
        args.push_back(extra);
    args.push_back("about:blank");
    return args;
}

ChromiumProcess::ChromiumProcess(ChromiumLaunchOptions const& options)
{
    // Checked before anything is created, so a bad path leaves no folder or descriptor behind.
    if (!options.executable.is_absolute() || !is_executable_file(options.executable))
        throw BrowserLaunchError("browser executable is not an absolute path to a program: " + options.executable.string());
    m_profile = fresh_profile(options.profile_parent);
    auto args = chromium_arguments(options, m_profile, ::geteuid() == 0);

    // The -1 values let the error branch close to_child even when the first pipe2() failed and
    // filled in nothing.
    int to_child[2] { -1, -1 };
    int from_child[2] { -1, -1 };
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        close_fd(to_child[0]);
        close_fd(to_child[1]);
        std::filesystem::remove_all(m_profile);
        throw BrowserLaunchError(std::string("pipe failed: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // dup2 clears close-on-exec on the targets; every other descriptor of ours has it.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 3);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id equals the child's pid. terminate() depends on this when
    // it signals -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Blocked and ignored signals survive exec, so the child gets an empty mask and default
    // actions for SIGPIPE and SIGTERM, whatever this process has set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // The pointers refer into the strings of args, which must stay unchanged until posix_spawn()
    // returns.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn() returns the error number instead of setting errno, which is why the message
    // below is made from status.
    int status = ::posix_spawn(&pid, args.front().c_str(), &actions, &attributes, argv.data(), environ);
    // The child's pipe ends are closed here on success and failure alike. If from_child[1] stayed
    // open in this process, reading m_message_fd would never report end of file after the browser
    // exits.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // A constructor that throws gets no destructor call, so the remaining pipe ends and the
    // profile must be released here.
    if (status != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::filesystem::remove_all(m_profile);
        throw BrowserLaunchError(std::string("browser could not be started: ") + std::strerror(status));
    }
    m_pid = pid;
    m_command_fd = to_child[1];
    m_message_fd = from_child[0];
}

ChromiumProcess::~ChromiumProcess()
{
    terminate();
}

bool ChromiumProcess::running() const
{
    // Signal 0 delivers nothing and only probes the pid. The pid must be positive, because 0 and
    // -1 address groups of processes.
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}

void ChromiumProcess::terminate()
{
    close_fd(m_command_fd);
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        pid_t done = 0;
        // waitpid() gives 0 while the browser still runs, so this polls every 20 ms for up to 3
        // seconds, leaving time for an orderly exit after SIGTERM.
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The group goes in any case: helpers may outlive a browser that left on its own.
        ::kill(-m_pid, SIGKILL);
        // Still not reaped at the deadline: after SIGKILL a blocking wait collects the exit
        // status, so no zombie remains.
        if (done == 0)
            ::waitpid(m_pid, &status, 0);
        // Once reaped, the pid may be given to another process, so it must not be signalled again.
        m_pid = -1;
    }
    close_fd(m_message_fd);
    if (!m_profile.empty()) {
        std::error_code error;
        // This runs from the destructor, so a failed removal is ignored instead of thrown.
        std::filesystem::remove_all(m_profile, error);
        m_profile.clear();
    }
}

}
