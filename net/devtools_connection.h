#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tallywick::net {

// The browser answered a command with an error, went away, or did not answer in time.
class DevToolsError : public core::Failure {
public:
    explicit DevToolsError(std::string text, std::string type_name = "DevToolsError")
        : core::Failure(std::move(type_name), "", "", std::move(text))
    {
    }
};

class DevToolsTimeout : public DevToolsError {
public:
    explicit DevToolsTimeout(std::string text)
        : DevToolsError(std::move(text), "DevToolsTimeout")
    {
    }
};

struct DevToolsEvent {
    std::string session_id; // empty: the browser's own session
    std::string method;
    core::Json params;
};

// The answer to one command: its result, or the browser's error text.
struct DevToolsAnswer {
    std::optional<core::Json> result;
    std::string error;
};

// One DevTools-protocol connection over Chromium's pipe: commands go out as JSON
// texts ended by NUL, answers and events come back the same way. A single
// dispatcher thread reads the pipe, matches answers to their commands and hands
// every event, in order, to the event handler. The handler runs on the dispatcher
// thread and must not wait for answers (call() refuses to from there).
class DevToolsConnection {
public:
    using EventHandler = std::function<void(DevToolsEvent const&)>;
    using AnswerHandler = std::function<void(DevToolsAnswer const&)>;

    // Takes neither descriptor's ownership.
    DevToolsConnection(int command_fd, int message_fd, EventHandler handler);
    // Stops the dispatcher; pending commands fail.
    ~DevToolsConnection();
    DevToolsConnection(DevToolsConnection const&) = delete;
    DevToolsConnection& operator=(DevToolsConnection const&) = delete;

    // Sends a command and waits for its answer. Throws DevToolsError for an error
    // answer or a closed pipe, DevToolsTimeout when no answer came in time.
    core::Json call(std::string_view method, core::Json params = core::Json::object(), std::string_view session_id = {},
        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // Sends a command without waiting; the answer goes to done on the dispatcher
    // thread (when given). A send that fails answers with an error at once.
    void post(std::string_view method, core::Json params, std::string_view session_id, AnswerHandler done = {});

    // True once the pipe has closed (the browser is gone).
    bool closed() const { return m_closed.load(); }
    bool on_dispatcher_thread() const { return std::this_thread::get_id() == m_dispatcher_id.load(); }

    // The largest message accepted from the browser (a printed PDF travels in one).
    static constexpr size_t max_message_bytes = 256u * 1024u * 1024u;

private:
    void read_loop();
    void handle_message(std::string_view text);
    void fail_pending(std::string const& why);
    bool write_message(std::string const& text);

    int m_command_fd;
    int m_message_fd;
    int m_wake[2] { -1, -1 };
    EventHandler m_handler;

    std::mutex m_write_lock;
    std::mutex m_lock;
    std::int64_t m_next_id { 1 };
    std::map<std::int64_t, AnswerHandler> m_pending;
    std::atomic<bool> m_closed { false };
    std::atomic<std::thread::id> m_dispatcher_id;
    std::jthread m_thread;
};

}
