#include "platform/open_with.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tallywick::platform {

namespace {

// Waits for the opener so it never lingers as a zombie; xdg-open returns once the
// handler is started, but some handlers keep it waiting, so nobody else waits here.
void reap_later(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}

XdgOpenWith::XdgOpenWith(std::string program)
    : m_program(std::move(program))
{
}

OpenOutcome XdgOpenWith::open_folder(std::filesystem::path const& folder)
{
    return start(folder);
}

OpenOutcome XdgOpenWith::open_file(std::filesystem::path const& file)
{
    return start(file);
}

OpenOutcome XdgOpenWith::start(std::filesystem::path const& path)
{
    posix_spawn_file_actions_t actions;
    if (int error = ::posix_spawn_file_actions_init(&actions); error != 0)
        return { false, std::strerror(error) };
    struct ActionsGuard {
        posix_spawn_file_actions_t* actions;
        ~ActionsGuard() { ::posix_spawn_file_actions_destroy(actions); }
    } guard { &actions };

    // Nothing to read, and nothing of the opener's in the program's own output.
    int error = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The bridge's sockets and the run's files stay ours.
    if (error == 0)
        error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error != 0)
        return { false, std::strerror(error) };

    std::string argument = path.string();
    // One argument vector, no shell: blanks, quotes and ";" in the path stay in it.
    char* argv[] = { m_program.data(), argument.data(), nullptr };
    pid_t pid = 0;
    bool search = m_program.find('/') == std::string::npos;
    error = search ? ::posix_spawnp(&pid, m_program.c_str(), &actions, nullptr, argv, environ)
                   : ::posix_spawn(&pid, m_program.c_str(), &actions, nullptr, argv, environ);
    if (error != 0)
        return { false, std::strerror(error) };
    reap_later(pid);
    return { true, {} };
}

std::shared_ptr<OpenWith> system_open_with()
{
    return std::make_shared<XdgOpenWith>();
}

}
