/*
 * Plays the model service over loopback HTTPS, so that a test decides each answer and can inspect
 * each request afterwards. The static builders only fill in Reply values; script() and
 * set_default() store them per model, and handle() picks one for each request after checking key,
 * body and model. Requests may overlap, so scripts, counters, the request log and the two flags
 * share m_lock, while m_changed wakes both held handlers and waiting tests. A handler never sleeps
 * with the lock held, so other requests and queries go on meanwhile.
 */
#include "tests/support/model_service_stand_in.h"

#include "core/failure.h"

#include <chrono>
#include <thread>

namespace tallywick::test_support {

namespace {

constexpr char const* LAYOUT_PATH = "/api/paas/v4/layout_parsing";
constexpr char const* CHAT_PATH = "/api/paas/v4/chat/completions";

std::string error_body(std::string const& code, std::string const& message)
{
    core::Json body = { { "error", { { "code", code }, { "message", message } } } };
    return core::dump_json(body, -1);
}

}

ModelServiceStandIn::Reply ModelServiceStandIn::answer(int status, std::string body, double delay_seconds)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.delay_seconds = delay_seconds;
    return reply;
}

// The content travels as a JSON string inside the answer, so when it is itself JSON, as in the
// default {"Type": ...} replies, the client has to parse twice: first the envelope, then
// choices[0].message.content.
ModelServiceStandIn::Reply ModelServiceStandIn::chat(std::string const& content, double delay_seconds)
{
    core::Json body = {
        { "id", "chat-test" },
        { "created", 1700000000 },
        { "choices", core::Json::array({ { { "index", 0 }, { "finish_reason", "stop" },
                         { "message", { { "role", "assistant" }, { "content", content } } } } }) },
        { "usage", { { "prompt_tokens", 10 }, { "completion_tokens", 5 }, { "total_tokens", 15 } } },
    };
    return answer(200, core::dump_json(body, -1), delay_seconds);
}

ModelServiceStandIn::Reply ModelServiceStandIn::ocr(std::string const& md_results)
{
    core::Json body = { { "id", "ocr-test" }, { "md_results", md_results }, { "layout_details", core::Json::array() } };
    return answer(200, core::dump_json(body, -1));
}

ModelServiceStandIn::Reply ModelServiceStandIn::error(int status, std::string const& code)
{
    return answer(status, error_body(code, "stand-in error"));
}

// The HTTP status stays 200, so a client that looks only at the status takes this for success; the
// failure shows only in the top-level code.
ModelServiceStandIn::Reply ModelServiceStandIn::business_code(long long code)
{
    return answer(200, core::dump_json(core::Json { { "code", code }, { "msg", "stand-in business code" } }, -1));
}

ModelServiceStandIn::Reply ModelServiceStandIn::drop()
{
    Reply reply;
    reply.kind = Reply::Kind::Drop;
    return reply;
}

ModelServiceStandIn::Reply ModelServiceStandIn::bad_encoding()
{
    Reply reply = answer(200, "this is not gzip data at all");
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
}

// Overwrites the kind and keeps the rest: once released, the reply goes out as an ordinary answer
// with its own status, headers and body. Its delay starts only after the release.
ModelServiceStandIn::Reply ModelServiceStandIn::hold(Reply then)
{
    then.kind = Reply::Kind::Hold;
    return then;
}

ModelServiceStandIn::ModelServiceStandIn(std::string api_key)
    : m_api_key(std::move(api_key))
    , m_server(LoopbackHttpServer::Options { .https = true, .certificate_names = { "localhost", "127.0.0.1" } })
{
    // Defaults are in place before start(), so no handler can run without them and no lock is
    // needed here.
    m_defaults["glm-ocr"] = ocr("# 默认识别文本\n发票号码 12345678");
    m_defaults["glm-4-flash"] = chat("{\"Type\": \"其他\"}");
    m_defaults["glm-4.5v"] = chat("{\"Type\": \"其他\"}");
    m_server.server().set_read_timeout(30);
    // 256u << 20 is 268435456 bytes (256 MiB), the largest request body accepted.
    m_server.server().set_payload_max_length(256u << 20);
    m_server.post(LAYOUT_PATH, [this](auto const& request, auto& response) { handle(LAYOUT_PATH, request, response); });
    m_server.post(CHAT_PATH, [this](auto const& request, auto& response) { handle(CHAT_PATH, request, response); });
    m_server.start();
}

ModelServiceStandIn::~ModelServiceStandIn()
{
    {
        // Both flags are needed: a held handler waits for m_released, a delayed one for
        // m_stopping. Without them stop() could meet handlers that are still asleep.
        std::lock_guard lock(m_lock);
        m_stopping = true;
        m_released = true;
    }
    m_changed.notify_all();
    // Stopped here explicitly because m_server is declared before the mutex, the condition
    // variable and the maps, and so would be destroyed after them, while handlers still use them.
    m_server.stop();
}

// Appends to what is still queued: scripting A and then B for one model gives A, B, then the
// default.
void ModelServiceStandIn::script(std::string const& model, std::vector<Reply> replies)
{
    std::lock_guard lock(m_lock);
    auto& queue = m_scripts[model];
    for (auto& reply : replies)
        queue.push_back(std::move(reply));
}

void ModelServiceStandIn::set_default(std::string const& model, Reply reply)
{
    std::lock_guard lock(m_lock);
    m_defaults[model] = std::move(reply);
}

void ModelServiceStandIn::release_held()
{
    {
        std::lock_guard lock(m_lock);
        // Stays set for the life of the object, so replies of kind Hold that come later pass
        // without waiting.
        m_released = true;
    }
    m_changed.notify_all();
}

int ModelServiceStandIn::held(std::string const& model) const
{
    std::lock_guard lock(m_lock);
    auto it = m_held.find(model);
    return it == m_held.end() ? 0 : it->second;
}

int ModelServiceStandIn::max_in_flight(std::string const& model) const
{
    std::lock_guard lock(m_lock);
    auto it = m_max_in_flight.find(model);
    return it == m_max_in_flight.end() ? 0 : it->second;
}

// Gives up after 20 seconds and returns without saying so; a test that depends on the count should
// check held() afterwards.
void ModelServiceStandIn::wait_until_held(std::string const& model, int count) const
{
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
        auto it = m_held.find(model);
        return it != m_held.end() && it->second >= count;
    });
}

std::vector<ModelServiceStandIn::Received> ModelServiceStandIn::received() const
{
    std::lock_guard lock(m_lock);
    return m_received;
}

std::vector<ModelServiceStandIn::Received> ModelServiceStandIn::received(std::string const& model) const
{
    std::vector<Received> out;
    // received() takes the lock and returns a copy. Locking here as well would deadlock, as
    // std::mutex is not recursive.
    for (auto& item : received())
        if (item.model == model)
            out.push_back(item);
    return out;
}

std::string ModelServiceStandIn::api_base() const
{
    return "https://127.0.0.1:" + std::to_string(m_server.port());
}

// The caller must hold m_lock. A scripted reply is moved out and used once, whereas the default is
// copied and can serve any number of requests.
ModelServiceStandIn::Reply ModelServiceStandIn::next_reply(std::string const& model)
{
    auto& queue = m_scripts[model];
    if (!queue.empty()) {
        Reply reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }
    auto it = m_defaults.find(model);
    return it == m_defaults.end() ? error(400, "1211") : it->second;
}

void ModelServiceStandIn::handle(std::string const& path, httplib::Request const& request, httplib::Response& response)
{
    Received received;
    received.path = path;
    received.authorization = request.get_header_value("Authorization");
    received.content_type = request.get_header_value("Content-Type");
    try {
        received.body = core::parse_json(request.body);
    } catch (core::Failure const&) {
        // An unreadable body is kept as null, so the request is still logged and then fails the
        // is_object() check with 400, provided its key was right.
        received.body = nullptr;
    }
    received.model = core::json_string(received.body, "model");

    Reply reply;
    {
        std::lock_guard lock(m_lock);
        // Logged before the checks, so received() and request_count() include refused requests
        // too.
        m_received.push_back(received);
        // The real service checks the key first, then the request's shape.
        if (received.authorization != "Bearer " + m_api_key)
            reply = error(401, "1000");
        else if (received.content_type != "application/json" || !received.body.is_object())
            reply = error(400, "1210");
        else if (path == LAYOUT_PATH ? received.model != "glm-ocr"
                                     : (received.model != "glm-4-flash" && received.model != "glm-4.5v"))
            reply = error(400, "1211");
        else if (path == LAYOUT_PATH && !received.body.contains("file"))
            reply = error(400, "1214");
        else if (path == CHAT_PATH && !received.body.contains("messages"))
            reply = error(400, "1214");
        else
            reply = next_reply(received.model);
        int now = ++m_in_flight[received.model];
        // Keeps the peak: if two requests for a model overlap, now reaches 2 and the maximum stays
        // 2 after both have finished. Refused requests count as well.
        m_max_in_flight[received.model] = std::max(m_max_in_flight[received.model], now);
    }
    if (reply.kind == Reply::Kind::Hold) {
        std::unique_lock lock(m_lock);
        ++m_held[received.model];
        // Wakes wait_until_held(), which shares this condition variable with the held handlers;
        // each waiter rechecks its own predicate.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        --m_held[received.model];
    }
    if (reply.delay_seconds > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(reply.delay_seconds);
        std::unique_lock lock(m_lock);
        // Sleeps on the condition variable rather than the thread, so the destructor can cut a
        // long delay short. A release_held() also wakes it, but the predicate sends it back to
        // wait until the deadline.
        m_changed.wait_until(lock, until, [&] { return m_stopping; });
    }
    {
        std::lock_guard lock(m_lock);
        // Counted down before the response is filled in, so held and delayed time counts as in
        // flight but sending does not.
        --m_in_flight[received.model];
    }
    if (reply.kind == Reply::Kind::Drop) {
        // A declared length that is never reached: the client sees the connection end
        // in the middle of the answer.
        response.status = 200;
        // Promises 4096 bytes, writes 13, and returns false, which makes httplib abandon the
        // response.
        response.set_content_provider(
            4096, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("{\"choices\": [", 13);
                return false;
            });
        return;
    }
    response.status = reply.status;
    for (auto const& [name, value] : reply.headers)
        response.set_header(name, value);
    response.set_content(reply.body, "application/json");
}

}
