#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tallywick::core {

// The full name of the calling thread as given to start_named_thread ("main" elsewhere).
std::string const& current_thread_name();

// Starts a thread under a name (the OS keeps only 15 bytes; logs keep the full one).
// The body runs inside a guard: whatever it throws is handed to on_error (when given)
// and never escapes, since an exception leaving a thread ends the process.
std::jthread start_named_thread(std::string name, std::function<void(std::stop_token)> body,
    std::function<void(std::exception_ptr)> on_error = {});

// Same, for a body that ignores stop requests.
std::jthread start_named_thread(std::string name, std::function<void()> body,
    std::function<void(std::exception_ptr)> on_error = {});

}
