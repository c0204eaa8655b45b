#pragma once

#include "core/failure.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallywick::net {

// A browser could not be started (no executable, spawn failed, no DevTools answer).
class BrowserLaunchError : public core::Failure {
public:
    explicit BrowserLaunchError(std::string text)
        : core::Failure("BrowserLaunchError", "", "", std::move(text))
    {
    }
};

// Where Chromium may be found, in the order it is looked for.
struct ChromiumLocations {
    std::filesystem::path runtime_dir;        // the program's own runtime/ folder; empty: none
    std::filesystem::path configured_path;    // the setting; empty: none
    std::vector<std::string> path_names { "chromium", "chromium-browser", "google-chrome", "chrome", "msedge",
        "microsoft-edge" };
};

// Absolute paths of executables that exist, in search order, duplicates removed:
// runtime_dir/chromium (and chrome), the configured path, then each name on PATH.
std::vector<std::filesystem::path> chromium_candidates(ChromiumLocations const& locations);

struct ChromiumLaunchOptions {
    std::filesystem::path executable;      // absolute
    std::filesystem::path profile_parent;  // a fresh profile folder is made inside it
    int proxy_sink_port { 0 };             // every connection the browser makes goes here
    std::vector<std::string> extra_arguments;
};

// The command line of a guarded headless Chromium: DevTools over a pipe, its own
// profile, and every way out of the process pointed at the sink.
std::vector<std::string> chromium_arguments(ChromiumLaunchOptions const& options,
    std::filesystem::path const& profile, bool as_root);

// One headless Chromium process: it leads its own process group (so the renderers
// and helpers go with it), reads DevTools commands on its fd 3 and writes answers
// on its fd 4. The profile folder is removed when the process is gone.
class ChromiumProcess {
public:
    explicit ChromiumProcess(ChromiumLaunchOptions const& options);
    ~ChromiumProcess();
    ChromiumProcess(ChromiumProcess const&) = delete;
    ChromiumProcess& operator=(ChromiumProcess const&) = delete;

    int command_fd() const { return m_command_fd; }  // we write commands here
    int message_fd() const { return m_message_fd; }  // we read answers and events here
    pid_t pid() const { return m_pid; }
    std::filesystem::path const& profile() const { return m_profile; }

    // Kills the whole process group, reaps the browser, closes the pipes and removes
    // the profile. Safe to call more than once.
    void terminate();
    bool running() const;

private:
    pid_t m_pid { -1 };
    int m_command_fd { -1 };
    int m_message_fd { -1 };
    std::filesystem::path m_profile;
};

}
