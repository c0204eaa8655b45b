#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tallywick::platform {

// Whether the system's opener was started, and why not.
struct OpenOutcome {
    bool started { false };
    std::string error; // the system's text when not started
};

// Hands a folder to the system file manager or a file to its default application.
// Callers decide what may be opened; this only starts the opener, with the path as
// one argument and never through a shell. Implementations are thread-safe.
//
// Linux: `xdg-open` (platform/linux/open_with_xdg.cpp). Windows: the shell's open
// action; macOS: `open` (not built yet).
class OpenWith {
public:
    virtual ~OpenWith() = default;
    virtual OpenOutcome open_folder(std::filesystem::path const& folder) = 0;
    virtual OpenOutcome open_file(std::filesystem::path const& file) = 0;
};

// The opener of this system.
std::shared_ptr<OpenWith> system_open_with();

// Linux: starts `program` (looked up on PATH when it holds no "/") with the path as
// its only argument, standard input and output on /dev/null (its errors go where the
// program's go) and no other inherited descriptors; a thread reaps it. Production passes "xdg-open"; tests
// name a script that records its arguments.
class XdgOpenWith final : public OpenWith {
public:
    explicit XdgOpenWith(std::string program = "xdg-open");
    OpenOutcome open_folder(std::filesystem::path const& folder) override;
    OpenOutcome open_file(std::filesystem::path const& file) override;

private:
    OpenOutcome start(std::filesystem::path const& path);
    std::string m_program;
};

}
