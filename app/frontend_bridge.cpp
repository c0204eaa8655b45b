/*
 * Serves the page's static files and passes its JSON calls to bound C++ functions over a loopback
 * HTTP server. Methods are bound first, then start() registers the routes, takes the port and runs
 * the listener on its own thread until stop() joins it. A request passes the shared header checks,
 * then the file or call checks, before any file is read or method run. Handlers use the token,
 * port and method table without a lock, which works because these stay unchanged while the server
 * runs. BridgeArguments gives bindings uniform argument checks, whose errors come back as status
 * 400.
 */
#include "app/frontend_bridge.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>

namespace tallywick::app {

namespace {

// 4 * 1024 * 1024 is 4,194,304 bytes; the HTTP library refuses a larger body before the call
// handler sees it.
constexpr size_t MAX_CALL_BODY_BYTES = 4 * 1024 * 1024;

struct StaticType {
    std::string_view suffix;
    std::string_view content_type;
};

constexpr std::array STATIC_TYPES {
    StaticType { ".html", "text/html; charset=utf-8" },
    StaticType { ".js", "text/javascript; charset=utf-8" },
    StaticType { ".css", "text/css; charset=utf-8" },
    StaticType { ".svg", "image/svg+xml" },
    StaticType { ".png", "image/png" },
    StaticType { ".ico", "image/x-icon" },
    StaticType { ".woff2", "font/woff2" },
};

// The page only ever talks to its own origin; nothing from the network may load.
constexpr char const* PAGE_POLICY = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                                    "img-src 'self' data:; font-src 'self'; connect-src 'self'; "
                                    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

bool is_method_name(std::string_view name)
{
    if (name.empty() || name.front() == '_' || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(),
        [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The first character must be a letter or digit, which rules out "..", hidden files and names that
// start with a dash.
bool is_static_name(std::string_view name)
{
    if (name.empty() || name.size() > 128 || !std::isalnum(static_cast<unsigned char>(name.front())))
        return false;
    return std::all_of(name.begin(), name.end(),
        [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.'; });
}

std::optional<std::string_view> static_content_type(std::string_view name)
{
    for (auto const& type : STATIC_TYPES) {
        // The name must be longer than the suffix: "app.js" has 6 characters against 3 and
        // matches, while a bare ".js" does not.
        if (name.size() > type.suffix.size() && name.ends_with(type.suffix))
            return type.content_type;
    }
    return std::nullopt;
}

// A link in the page folder may name another page file, never a file elsewhere.
bool lies_inside(std::filesystem::path const& root, std::filesystem::path const& path)
{
    std::error_code ec;
    // Both paths are resolved through their links before comparing. A page.html that links to
    // /etc/hosts resolves to parent /etc, which differs from the root, so it is refused. Comparing
    // the direct parent also keeps the folder flat. A path that cannot be resolved counts as
    // outside.
    auto const real_root = std::filesystem::canonical(root, ec);
    if (ec)
        return false;
    auto const real_path = std::filesystem::canonical(path, ec);
    return !ec && real_path.parent_path() == real_root;
}

bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the whole length instead of stopping at the first one, so the
    // time taken does not tell how many leading characters matched. Only a length mismatch returns
    // early.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void answer_json(httplib::Response& res, int status, core::Json const& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(core::dump_json(body, -1), "application/json; charset=utf-8");
}

void answer_error(httplib::Response& res, int status, std::string_view error, std::string_view message)
{
    answer_json(res, status,
        core::Json { { "success", false }, { "error", std::string(error) }, { "message", std::string(message) } });
}

}

// Keeps the HTTP library out of the header. Server is incomplete there, so the destructor, which
// deletes it, has to be defined in this file.
struct FrontendBridge::Server {
    httplib::Server http;
};

// An empty token is replaced by a random one, so calls are always compared with a non-empty
// secret.
FrontendBridge::FrontendBridge(std::filesystem::path static_root, std::string token)
    : m_static_root(std::move(static_root))
    , m_token(token.empty() ? core::random_hex(24) : std::move(token))
{
}

FrontendBridge::~FrontendBridge()
{
    // The listener thread uses this object, and destroying a std::thread that is still joinable
    // ends the program, so it must be joined before the members go.
    stop();
}

void FrontendBridge::bind(std::string const& name, BridgeMethod method)
{
    // Requests read m_methods from the server's threads without a lock, so the map must not change
    // once they can arrive. stop() leaves m_server set, so binding stays closed after it as well.
    if (m_server)
        throw core::InvalidArgument("bridge methods are bound before the server starts");
    if (!is_method_name(name))
        throw core::InvalidArgument("not a public method name: " + name);
    if (!method)
        throw core::InvalidArgument("empty bridge method: " + name);
    // Binding a name again replaces the earlier method.
    m_methods[name] = std::move(method);
}

bool FrontendBridge::has_method(std::string const& name) const
{
    return m_methods.contains(name);
}

std::string FrontendBridge::origin() const
{
    return "http://" + std::string(BRIDGE_LOOPBACK_HOST) + ":" + std::to_string(m_port);
}

std::string FrontendBridge::page_url() const
{
    return origin() + "/?token=" + m_token;
}

bool FrontendBridge::is_running() const
{
    return m_server && m_server->http.is_running();
}

uint16_t FrontendBridge::start(uint16_t port)
{
    // A bridge runs once: m_server outlives stop(), so a second start() is refused even then.
    if (m_server)
        throw core::InvalidArgument("bridge already started");
    auto server = std::make_unique<Server>();
    auto& http = server->http;
    // Each open connection holds one of the server's threads: idle ones go soon, so a
    // second tab or the window's own connections never starve the calls.
    http.set_payload_max_length(MAX_CALL_BODY_BYTES);
    http.set_keep_alive_timeout(2);

    // Header checks shared by every route; false means an answer has been written.
    auto admit = [this](httplib::Request const& req, httplib::Response& res) {
        std::string const expected_host = std::string(BRIDGE_LOOPBACK_HOST) + ":" + std::to_string(m_port);
        // The count matters because get_header_value returns just one value, so a second Host
        // header would otherwise go unnoticed.
        if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != expected_host) {
            answer_error(res, 403, "forbidden_host", "请求的主机名不被接受");
            return false;
        }
        // A missing Origin is accepted, since browsers leave it out of ordinary page loads. One
        // that is present must match exactly and appear once.
        if (req.has_header("Origin")
            && (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin())) {
            answer_error(res, 403, "forbidden_origin", "请求来源不被接受");
            return false;
        }
        return true;
    };

    // admit is captured by copy because it is a local of start(), while the handler lives as long
    // as the server. The pattern takes a single path segment, so subfolders have no route here.
    http.Get(R"(/([^/]*))", [this, admit](httplib::Request const& req, httplib::Response& res) {
        if (!admit(req, res))
            return;
        std::string name = req.matches[1];
        // "/" leaves the segment empty and gets the start page; the token in the page URL is a
        // query and plays no part in the match.
        if (name.empty())
            name = "index.html";
        auto type = is_static_name(name) ? static_content_type(name) : std::nullopt;
        auto path = m_static_root / name;
        std::error_code ec;
        // The order matters: a name that fails the name or suffix check leaves type empty, and the
        // disk is then not touched. All refusals look alike to the page.
        if (!type || !std::filesystem::is_regular_file(path, ec) || !lies_inside(m_static_root, path)) {
            answer_error(res, 404, "not_found", "文件不存在");
            return;
        }
        std::string bytes;
        try {
            bytes = core::read_file(path);
        } catch (std::exception const&) {
            answer_error(res, 500, "read_failed", "文件读取失败");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy", PAGE_POLICY);
        res.set_content(std::move(bytes), std::string(*type));
    });

    http.Post(R"(/api/([^/]*))", [this, admit](httplib::Request const& req, httplib::Response& res) {
        if (!admit(req, res))
            return;
        // The token is checked before the method name, so a caller without it cannot find out
        // which methods exist.
        if (req.get_header_value_count(std::string(BRIDGE_TOKEN_HEADER)) != 1
            || !same_secret(req.get_header_value(std::string(BRIDGE_TOKEN_HEADER)), m_token)) {
            answer_error(res, 403, "forbidden_token", "缺少或错误的会话令牌");
            return;
        }
        std::string const name = req.matches[1];
        // A malformed name and an unbound one both end up at end() and get the same 404.
        auto method = is_method_name(name) ? m_methods.find(name) : m_methods.end();
        if (method == m_methods.end()) {
            answer_error(res, 404, "unknown_method", "没有这个接口方法");
            return;
        }
        core::Json arguments;
        try {
            // An empty body stands for a call without arguments and is parsed as "[]".
            arguments = core::parse_json(req.body.empty() ? std::string_view("[]") : std::string_view(req.body));
        } catch (std::exception const&) {
            answer_error(res, 400, "bad_request", "请求体必须是 JSON 参数数组");
            return;
        }
        if (!arguments.is_array()) {
            answer_error(res, 400, "bad_request", "请求体必须是 JSON 参数数组");
            return;
        }
        try {
            // The method runs on the server thread that handles the request, so calls may overlap
            // and bound methods must cope with that.
            answer_json(res, 200, method->second(arguments));
        } catch (BridgeArgumentError const& error) {
            answer_error(res, 400, "bad_arguments", error.what());
        } catch (...) {
            // Bridge call guard: the text of an arbitrary failure never reaches the
            // page; a typed one shows its user message and code.
            auto info = core::describe_exception(std::current_exception());
            core::log_error("bridge call " + name + " failed: " + info.type_name
                + (info.reason_code.empty() ? "" : " [" + info.reason_code + "]"));
            // The specific text needs both a reason code and a user message; if either is empty
            // the general message is used. Message "M" with code "C" becomes "M [C]".
            std::string message = info.reason_code.empty() || info.user_message.empty()
                ? std::string(core::PROCESSING_FAILED_MESSAGE) + " [" + std::string(core::PROCESSING_FAILED) + "]"
                : info.user_message + " [" + info.reason_code + "]";
            answer_error(res, 500, "call_failed", message);
        }
    });

    http.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
        answer_error(res, 500, "internal_error", "服务内部错误");
    });

    // The two library calls report differently: one returns the chosen port or a negative number,
    // the other a bool. Both are brought to one form, so port 5000 gives 5000 on success and -1 on
    // failure.
    int const bound = port == 0 ? http.bind_to_any_port(std::string(BRIDGE_LOOPBACK_HOST))
                                : (http.bind_to_port(std::string(BRIDGE_LOOPBACK_HOST), port) ? port : -1);
    if (bound <= 0)
        throw core::Failure("BridgeBindFailed", "BRIDGE_BIND_FAILED", "本地界面服务无法启动",
            "cannot listen on 127.0.0.1:" + std::to_string(port));
    // Set before the thread starts, because the header checks compare against it. The members are
    // filled only after a successful bind, so start() can be tried again after a failure.
    m_port = static_cast<uint16_t>(bound);
    m_server = std::move(server);
    // Tells the wait loop below that listening ended early; without it, a listener that fails at
    // once would leave start() waiting forever. Shared ownership keeps the flag alive for the
    // thread after start() returns.
    auto listen_ended = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([this, listen_ended] {
        m_server->http.listen_after_bind();
        listen_ended->store(true);
    });
    // stop() only reaches a server that is already accepting; wait for that.
    while (!m_server->http.is_running() && !listen_ended->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_port;
}

void FrontendBridge::stop()
{
    // Covers a bridge that was never started, including one whose bind failed.
    if (!m_server)
        return;
    m_server->http.stop();
    // After an earlier stop() the thread is no longer joinable, so the destructor's call does not
    // join twice.
    if (m_thread.joinable())
        m_thread.join();
}

// The array is held by reference and must outlive this object; the method name is copied for the
// error texts.
BridgeArguments::BridgeArguments(std::string_view method, core::Json const& arguments)
    : m_method(method)
    , m_arguments(arguments)
{
}

void BridgeArguments::expect_count(size_t min_count, size_t max_count) const
{
    size_t const n = m_arguments.size();
    if (n >= min_count && n <= max_count)
        return;
    // With limits 1 and 2 and three arguments the text reads "takes 1-2 argument(s), got 3"; equal
    // limits print a single number.
    std::string wanted = min_count == max_count ? std::to_string(min_count)
                                                : std::to_string(min_count) + "-" + std::to_string(max_count);
    throw BridgeArgumentError(m_method + " takes " + wanted + " argument(s), got " + std::to_string(n));
}

void BridgeArguments::refuse(size_t index, std::string_view expected) const
{
    // Indexes count from 0 in code but from 1 in the message, so index 0 is reported as argument
    // 1.
    throw BridgeArgumentError(m_method + ": argument " + std::to_string(index + 1) + " must be "
        + std::string(expected));
}

std::string BridgeArguments::text(size_t index) const
{
    if (index >= m_arguments.size() || !m_arguments[index].is_string())
        refuse(index, "a string");
    return m_arguments[index].get<std::string>();
}

std::string BridgeArguments::text_or(size_t index, std::string fallback) const
{
    // The fallback covers absence only. An argument that is present but null or a number goes to
    // text() and is refused.
    if (index >= m_arguments.size())
        return fallback;
    return text(index);
}

core::Json BridgeArguments::object(size_t index) const
{
    if (index >= m_arguments.size() || !m_arguments[index].is_object())
        refuse(index, "an object");
    return m_arguments[index];
}

}
