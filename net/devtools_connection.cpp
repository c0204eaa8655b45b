/*
 * Exchanges NUL-terminated JSON messages with a browser over two descriptors. post() gives each
 * command an id, files its handler in m_pending and writes the message; a dispatcher thread in
 * read_loop() splits the incoming bytes and passes each message to handle_message(), which matches
 * answers by id and sends the rest to the event handler. call() is the blocking form built on
 * post(). m_lock guards the ids and the pending map, m_write_lock the command pipe. When reading
 * ends, m_closed is set first and the waiting handlers are then failed.
 */
#include "net/devtools_connection.h"

#include "core/logging.h"
#include "core/named_thread.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace tallywick::net {

DevToolsConnection::DevToolsConnection(int command_fd, int message_fd, EventHandler handler)
    : m_command_fd(command_fd)
    , m_message_fd(message_fd)
    , m_handler(std::move(handler))
{
    // The wake pipe must exist before the thread starts, because read_loop() polls it from its
    // first round.
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw DevToolsError("DevTools wake pipe could not be made");
    m_thread = core::start_named_thread("devtools-dispatch", [this] { read_loop(); });
}

DevToolsConnection::~DevToolsConnection()
{
    char byte = 0;
    // One byte wakes the poll() in read_loop(), which may otherwise block without limit. The
    // thread must be joined before the wake descriptors are closed. The command and message
    // descriptors are left open for their owner.
    [[maybe_unused]] auto written = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
    fail_pending("DevTools connection closed");
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

bool DevToolsConnection::write_message(std::string const& text)
{
    // Held for the whole message, so that frames from several threads can't mix when a write is
    // split.
    std::lock_guard guard(m_write_lock);
    if (m_closed.load())
        return false;
    // A browser that died leaves a pipe without reader: the write must fail with
    // EPIPE rather than end this process with SIGPIPE.
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool ok = true;
    size_t done = 0;
    // The NUL byte marks the end of a message on the pipe, and write() may take only part of the
    // frame, hence the loop.
    std::string framed = text;
    framed.push_back('\0');
    while (done < framed.size()) {
        ssize_t n = ::write(m_command_fd, framed.data() + done, framed.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The failed write left a SIGPIPE pending on this thread. It is consumed with a zero timeout
    // before the old mask returns, or it would be delivered at that moment.
    if (!ok && errno == EPIPE) {
        timespec zero {};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

void DevToolsConnection::post(std::string_view method, core::Json params, std::string_view session_id, AnswerHandler done)
{
    core::Json message = core::Json::object();
    std::int64_t id = 0;
    {
        // Filing before writing matters, since the answer can arrive before write_message()
        // returns. Testing m_closed under m_lock closes the gap with shutdown: an entry added
        // before fail_pending() takes the map is swept by it, and afterwards m_closed is already
        // seen as true.
        std::lock_guard guard(m_lock);
        id = m_next_id++;
        if (!m_closed.load())
            m_pending.emplace(id, done ? std::move(done) : AnswerHandler([](DevToolsAnswer const&) { }));
    }
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = params.is_object() ? std::move(params) : core::Json::object();
    if (!session_id.empty())
        message["sessionId"] = std::string(session_id);
    // On failure the entry is taken back under the lock. If it is no longer there, fail_pending()
    // or an answer has already claimed it.
    if (m_closed.load() || !write_message(core::dump_json(message, -1))) {
        AnswerHandler handler;
        {
            std::lock_guard guard(m_lock);
            auto found = m_pending.find(id);
            if (found != m_pending.end()) {
                handler = std::move(found->second);
                m_pending.erase(found);
            }
        }
        if (handler)
            handler(DevToolsAnswer { std::nullopt, "DevTools connection closed" });
        else if (done)
            done(DevToolsAnswer { std::nullopt, "DevTools connection closed" });
    }
}

core::Json DevToolsConnection::call(std::string_view method, core::Json params, std::string_view session_id,
    std::chrono::milliseconds timeout)
{
    // Answers are delivered by the dispatcher thread, so waiting on that thread would block the
    // very loop that must produce the answer.
    if (on_dispatcher_thread())
        throw std::logic_error("DevTools call waits on the dispatcher thread");
    // Shared with the handler because a timeout does not remove the pending entry: a late answer
    // then still finds a live promise, and its value is dropped.
    auto answer = std::make_shared<std::promise<DevToolsAnswer>>();
    auto future = answer->get_future();
    post(method, std::move(params), session_id, [answer](DevToolsAnswer const& value) { answer->set_value(value); });
    if (future.wait_for(timeout) != std::future_status::ready)
        throw DevToolsTimeout(std::string(method) + " timed out");
    auto value = future.get();
    if (!value.result)
        throw DevToolsError(std::string(method) + ": " + value.error);
    return std::move(*value.result);
}

void DevToolsConnection::fail_pending(std::string const& why)
{
    // The map is emptied under the lock but the handlers run outside it, so they can call post(),
    // which takes m_lock itself.
    std::map<std::int64_t, AnswerHandler> pending;
    {
        std::lock_guard guard(m_lock);
        pending.swap(m_pending);
    }
    for (auto& [id, handler] : pending)
        handler(DevToolsAnswer { std::nullopt, why });
}

void DevToolsConnection::handle_message(std::string_view text)
{
    core::Json message;
    try {
        message = core::parse_json(text);
    } catch (core::Failure const&) {
        core::log_warning("DevTools message could not be parsed");
        return;
    }
    if (!message.is_object())
        return;
    // An id marks the answer to a command; a message without one is treated as an event.
    if (auto id = core::json_integer(message, "id")) {
        AnswerHandler handler;
        {
            std::lock_guard guard(m_lock);
            auto found = m_pending.find(*id);
            // No entry means the command was already settled, so the answer is ignored.
            if (found == m_pending.end())
                return;
            handler = std::move(found->second);
            m_pending.erase(found);
        }
        DevToolsAnswer answer;
        if (auto const* error = core::json_member(message, "error"))
            answer.error = core::json_string(*error, "message", "DevTools error");
        else
            answer.result = core::json_value(message, "result").is_object() ? core::json_value(message, "result") : core::Json::object();
        handler(answer);
        return;
    }
    DevToolsEvent event;
    event.method = core::json_string(message, "method");
    if (event.method.empty())
        return;
    event.session_id = core::json_string(message, "sessionId");
    event.params = core::json_value(message, "params");
    if (m_handler)
        m_handler(event);
}

void DevToolsConnection::read_loop()
{
    m_dispatcher_id.store(std::this_thread::get_id());
    std::string buffer;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] { { m_message_fd, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A stop request comes before unread browser data, so closing does not wait for a busy
        // browser to fall silent.
        if (fds[1].revents)
            break;
        // A hang-up also leads to read(), which first delivers what is left in the pipe and then
        // returns 0 to end the loop.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = ::read(m_message_fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Bytes kept from earlier rounds hold no NUL, so the search starts at the new ones. With
        // "ab" kept and "c\0d" read, end is 3, "abc" is handled, start becomes 4 and "d" stays for
        // the next round.
        size_t scanned = buffer.size();
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end = buffer.find('\0', scanned); end != std::string::npos; end = buffer.find('\0', start)) {
            try {
                handle_message(std::string_view(buffer).substr(start, end - start));
            } catch (std::exception const& error) {
                // Best-effort point: a handler's failure must not end the dispatcher.
                core::log_warning(std::string("DevTools event handler failed: ") + error.what());
            }
            start = end + 1;
        }
        buffer.erase(0, start);
        // Complete messages are gone by now, so this measures a single unfinished one and bounds
        // the memory it can take.
        if (buffer.size() > max_message_bytes) {
            core::log_warning("DevTools message exceeds the size limit");
            break;
        }
    }
    // Set before the sweep: post() relies on this order so that no handler is filed after the map
    // has been emptied.
    m_closed.store(true);
    fail_pending("DevTools connection closed");
}

}
