#pragma once

#include "core/json.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tallywick::test_support {

// The real program under `tallywick --serve`, in its own process group with a private
// home, called through its frontend bridge as the page calls it.
class ServedProgram {
public:
    // `env` is added to (and overrides) the test's environment; HOME is the given one,
    // and no session bus or display is inherited.
    ServedProgram(std::filesystem::path const& program, std::filesystem::path const& home,
        std::vector<std::pair<std::string, std::string>> env = {});
    ~ServedProgram();
    ServedProgram(ServedProgram const&) = delete;
    ServedProgram& operator=(ServedProgram const&) = delete;

    // False (with what it printed in output()) when no serve line came in time.
    bool serving() const { return m_port > 0; }
    int port() const { return m_port; }

    struct Answer {
        int status { 0 };
        core::Json body;
    };
    // POST /api/<method> with the arguments as a JSON array, token and host as the
    // page sends them.
    Answer call(std::string const& method, core::Json arguments = core::Json::array()) const;

    // Standard output and error so far.
    std::string output() const;

    // SIGKILL to the program's whole process group, then reaped: no handler, no
    // clean-up runs, as when the machine loses power under it.
    void kill_group();

private:
    void stop();

    int m_pid { -1 };
    int m_port { 0 };
    std::string m_token;
    int m_out_fd { -1 };
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::string m_output;
};

}
