/*
 * Works out which build is running and on what kind of machine. The candidate identity files are
 * derived from the executable's folder; load_build_identity lays the first usable one over the
 * defaults, while default_revision goes through the candidates on its own in search of a full
 * source revision and then falls back to git. The git query runs as a child process under a
 * deadline, and its output counts only if it is a full revision. default_hardware hashes a
 * description of the system and processor.
 */
#include "app/build_identity.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/unicode.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; posix_spawn gets it so that git inherits the
// environment.
extern char** environ;

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

std::string env_text(char const* name)
{
    // An unset name gives null, which must not reach the string code; it ends as empty text, as
    // does a value of blanks only.
    char const* value = std::getenv(name);
    return value ? core::python_strip(value) : std::string();
}

// Closes a descriptor on every way out.
struct Fd {
    // -1 means there is nothing to close. The struct owns its descriptor, so it must not be
    // copied: both copies would close the same number.
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}

fs::path executable_directory()
{
    std::error_code ec;
    // The link names the running binary itself, so neither the working folder nor the way the
    // program was started matters. If it cannot be read, the current folder stands in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return fs::current_path(ec);
    return exe.parent_path();
}

bool is_packaged_program(fs::path const& program_dir)
{
    std::error_code ec;
    return fs::is_directory(program_dir / "build_meta", ec) || fs::is_directory(program_dir / "_internal" / "build_meta", ec);
}

fs::path development_build_identity_path(fs::path const& program_dir)
{
    // For an executable in /work/build/bin this gives /work/build/windows/ plus the file name.
    return program_dir.parent_path() / "windows" / std::string(BUILD_IDENTITY_FILE_NAME);
}

std::vector<fs::path> build_identity_candidates(fs::path const& program_dir)
{
    std::vector<fs::path> candidates;
    std::string name(BUILD_IDENTITY_FILE_NAME);
    if (is_packaged_program(program_dir)) {
        // Order matters: readers take the first candidate that serves them.
        candidates.push_back(program_dir / "build_meta" / name);
        candidates.push_back(program_dir / "_internal" / "build_meta" / name);
    }
    candidates.push_back(development_build_identity_path(program_dir));
    return candidates;
}

core::Json default_build_identity()
{
    auto or_default = [](char const* env, char const* fallback) {
        std::string value = env_text(env);
        return value.empty() ? std::string(fallback) : value;
    };
    core::Json identity = core::Json::object();
    identity["build_time"] = or_default("TALLYWICK_BUILD_TIME", "development");
    identity["baseline"] = "Tallywick";
    identity["source_revision"] = or_default("TALLYWICK_BUILD_SOURCE_REVISION", "snapshot");
    identity["build_label"] = or_default("TALLYWICK_BUILD_LABEL", "desktop-release");
    identity["manual_review_folder"] = std::string(MANUAL_REVIEW_FOLDER_NAME);
    identity["non_target_company_folder"] = std::string(NON_TARGET_COMPANY_FOLDER_NAME);
    identity["url_strategy_version"] = "2026-03-31-release";
    return identity;
}

namespace {

std::optional<core::Json> read_identity_object(fs::path const& path)
{
    try {
        std::error_code ec;
        // With an error code, a missing or unreachable path simply answers false here, so absence
        // needs no exception.
        if (!fs::is_regular_file(path, ec))
            return std::nullopt;
        auto payload = core::parse_json(core::read_file(path));
        if (!payload.is_object())
            return std::nullopt;
        return payload;
    } catch (core::Failure const&) {
        // An unreadable or malformed file is no identity.
        return std::nullopt;
    }
}

}

core::Json load_build_identity(std::vector<fs::path> const& candidates)
{
    core::Json identity = default_build_identity();
    for (auto const& candidate : candidates) {
        auto payload = read_identity_object(candidate);
        if (!payload)
            continue;
        // Keys the defaults do not have are added as well, so the result can hold more than the
        // default set.
        for (auto const& [key, value] : payload->items()) {
            // A file with "build_label": "" leaves the default or environment label in place.
            if (value.is_null() || (value.is_string() && value.get<std::string>().empty()))
                continue;
            identity[key] = value;
        }
        // Set after the overlay, so an entry of the same name inside the file cannot stand in for
        // the real path. validate_build_identity reads its presence as the sign that a file was
        // loaded.
        identity["identity_path"] = candidate.string();
        break;
    }
    return identity;
}

core::Json load_build_identity()
{
    return load_build_identity(build_identity_candidates());
}

std::vector<std::string> validate_build_identity(core::Json const& identity, bool packaged)
{
    std::vector<std::string> issues;
    if (packaged && !identity.contains("identity_path"))
        issues.emplace_back("missing build identity payload");
    auto folder = identity.find("manual_review_folder");
    if (folder != identity.end() && !folder->is_null()) {
        // A value that is not text, such as 5, is dumped to "5" and reported as a mismatch, where
        // get would throw. Absent, null and empty values raise no issue.
        std::string value = folder->is_string() ? folder->get<std::string>() : folder->dump();
        if (!value.empty() && value != MANUAL_REVIEW_FOLDER_NAME)
            issues.push_back("manual review folder mismatch: expected " + std::string(MANUAL_REVIEW_FOLDER_NAME)
                + ", got " + value);
    }
    return issues;
}

std::string normalize_revision(std::string_view text)
{
    std::string value = core::python_strip(text);
    // Only ASCII letters are folded, independent of the locale; other bytes stay and fail
    // is_full_revision later.
    for (auto& c : value)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return value;
}

bool is_full_revision(std::string_view text)
{
    if (text.size() != 40)
        return false;
    // Upper-case digits are refused, so callers run normalize_revision first.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::optional<fs::path> find_git_executable()
{
    std::string path = env_text("PATH");
    size_t start = 0;
    // The comparison includes the end so that an empty last entry is visited too. For "/bin:/usr",
    // nine characters long, start takes the values 0 and 5, then 10 ends the loop.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string folder = path.substr(start, end - start);
        start = end + 1;
        // Relative PATH entries would make the program depend on the working folder.
        if (folder.empty() || folder.front() != '/')
            continue;
        fs::path candidate = fs::path(folder) / "git";
        std::error_code ec;
        // The regular file test is needed because access with X_OK also succeeds for a folder that
        // may be entered.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> git_head_revision(fs::path const& git, fs::path const& folder, std::chrono::milliseconds timeout)
{
    // The child changes to the folder before git is executed, so a relative path would be looked
    // up there.
    if (!git.is_absolute())
        return std::nullopt;
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of git; the duplicate made on descriptor 1 does not
    // carry the flag and survives as its output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::nullopt;
    Fd read_end { pipe_fds[0] };
    Fd write_end { pipe_fds[1] };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and error output go to /dev/null, so git cannot wait on the terminal's input through
    // descriptor 0 and its messages do not mix with the program's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a hung query can be killed with everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is what makes kill with -pid
    // reach it.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::string program = git.string();
    char arg1[] = "rev-parse";
    char arg2[] = "HEAD";
    char* argv[] = { program.data(), arg1, arg2, nullptr };
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(write_end.fd);
    // The parent's write end has to be closed, or read would never report the end of the output.
    // Setting -1 keeps the destructor from closing the number again.
    write_end.fd = -1;
    // posix_spawn returns its error number directly; without success there is no child to wait
    // for.
    if (rc != 0)
        return std::nullopt;

    // One deadline covers both reading the output and waiting for the exit.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string output;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd { read_end.fd, POLLIN, 0 };
        // Each wait lasts at most 1000 ms, which also makes the cast to int fit; with 10000 ms
        // left, silence leads to another round that works out the remaining time again.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        char buffer[512];
        ssize_t got = ::read(read_end.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Past 4096 bytes the output is still read but dropped, so git does not block on a full
        // pipe and memory stays bounded.
        if (output.size() < 4096)
            output.append(buffer, static_cast<size_t>(got));
    }
    // The whole group is killed, since a process started by git could hold the pipe open as well.
    if (timed_out)
        ::kill(-pid, SIGKILL);
    int status = 0;
    for (;;) {
        // After a kill the wait may block, as the child is about to end. Otherwise WNOHANG returns
        // 0 while it still runs, and the loop looks again after 10 ms.
        pid_t waited = ::waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (waited == pid)
            break;
        if (waited < 0 && errno != EINTR)
            return std::nullopt;
        if (waited == 0) {
            // Output closed but the process lingers: give it until the deadline.
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(-pid, SIGKILL);
                // Makes the next waitpid a blocking one, which collects the killed child so that
                // no zombie remains, and has the result rejected below.
                timed_out = true;
                continue;
            }
            ::usleep(10000);
        }
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    // Removes the line break that git prints after the revision, which would make 41 characters.
    std::string revision = normalize_revision(output);
    if (!is_full_revision(revision))
        return std::nullopt;
    return revision;
}

std::string default_revision(std::vector<fs::path> const& identity_paths, std::optional<fs::path> const& git,
    fs::path const& git_folder, std::chrono::milliseconds git_timeout)
{
    for (auto const& path : identity_paths) {
        auto payload = read_identity_object(path);
        if (!payload)
            continue;
        auto it = payload->find("source_revision");
        // Unlike in load_build_identity, a readable file does not end the search: one whose
        // revision is "snapshot" is passed over and the next is tried.
        if (it == payload->end() || !it->is_string())
            continue;
        std::string revision = normalize_revision(it->get<std::string>());
        if (is_full_revision(revision))
            return revision;
    }
    if (git) {
        if (auto revision = git_head_revision(*git, git_folder, git_timeout))
            return *revision;
    }
    throw RevisionUnavailable();
}

std::string default_revision()
{
    return default_revision(build_identity_candidates(), find_git_executable(), executable_directory());
}

HardwareIdentity default_hardware()
{
    // Stands if uname fails; machine is then empty.
    std::string system = "Linux";
    std::string machine;
    utsname names {};
    if (::uname(&names) == 0) {
        system = names.sysname;
        machine = names.machine;
    }
    // The processor's own description where the kernel gives one.
    std::string processor;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        // The line is repeated for each logical processor, so the first is enough.
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos)
                processor = core::python_strip(std::string_view(line).substr(colon + 1));
            break;
        }
    }
    // Some kernels list no model name; the text then becomes, for example,
    // "Linux|aarch64|aarch64".
    if (processor.empty())
        processor = machine;
    // Any change to the parts, their order or the separator gives the same machine a different
    // fingerprint.
    std::string text = core::sanitize_utf8(system + "|" + machine + "|" + processor);
    return { "desktop-standard", core::sha256_hex(text) };
}

}
