/*
 * Tests the local HTTP server behind the page in two layers. The first fixture binds small lambdas
 * to a FrontendBridge and checks what the server itself decides: token, Host and Origin, method
 * names, argument shapes and page files. The second binds a real InvoiceAppAPI and follows
 * settings, run context and window calls from a POST under /api/ to the settings file, an
 * in-memory secret store and a scripted window. Bindings must be in place before start, since a
 * running bridge refuses new ones. The last test closes the window in a separate process, because
 * that call ends the process.
 */
#include "app/frontend_bridge.h"

#include "app/app_api.h"
#include "tests/support/app_api_test_access.h"
#include "app/bridge_bindings.h"
#include "app/run_context.h"
#include "app/user_settings_store.h"
#include "core/atomic_file.h"
#include "core/failure.h"
#include "platform/secret_store.h"
#include "platform/window_shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tallywick::app {
namespace {

using Access = InvoiceAppAPITestAccess;

using core::Json;

// Each test gets its own page folder, bridge and port, so files or links that one test adds cannot
// affect another.
class FrontendBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::write_file_atomic(m_dir / "index.html", "<!doctype html><title>Tallywick</title>");
        core::write_file_atomic(m_dir / "index_app.js", "const APP_VISIBLE_COPY = {};");
        // Exists on disk on purpose: when the server refuses it, the reason is the kind of file
        // and not its absence.
        core::write_file_atomic(m_dir / "notes.txt", "not served");
        m_bridge.bind("echo", [](Json const& args) { return Json { { "success", true }, { "args", args } }; });
        m_bridge.bind("save_user_settings", [](Json const& args) {
            BridgeArguments a("save_user_settings", args);
            // Exactly one argument, which object(0) then requires to be an object. "[{}, {}]"
            // fails here and "[\"email\"]" fails there; both reach the caller as 400
            // bad_arguments.
            a.expect_count(1, 1);
            return Json { { "success", true }, { "keys", a.object(0).size() } };
        });
        m_bridge.bind("export_run_summary", [](Json const& args) {
            BridgeArguments a("export_run_summary", args);
            // The argument may be left out but not mistyped: "[]" gives "default", while "[5]" is
            // refused because a value is present and is not text.
            a.expect_count(0, 1);
            return Json { { "success", true }, { "path", a.text_or(0, "default") } };
        });
        m_bridge.bind("typed_failure", [](Json const&) -> Json {
            // The last text is detail for the program only. The answer may carry the code and the
            // user message but not this path.
            throw core::Failure("SettingsWriteFailed", "SETTINGS_WRITE_FAILED", "设置无法保存", "disk says /home/x/secret");
        });
        m_bridge.bind("untyped_failure", [](Json const&) -> Json {
            // An exception that is not a Failure has no text meant for the user, so nothing of
            // what() may show up in the answer.
            throw std::runtime_error("auth code abc123 leaked");
        });
        // Comes after the binds, because bind throws once the bridge is running. The returned port
        // is needed for the URL and for the Host and Origin values.
        m_port = m_bridge.start();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string origin() const { return "http://" + host(); }

    // Uses a new client for each call, so no connection state carries over. The result is empty
    // when no HTTP answer came back, so callers assert it before they dereference it.
    httplib::Result post(std::string const& path, std::string const& body, httplib::Headers headers)
    {
        httplib::Client client("127.0.0.1", m_port);
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    // Usable only after SetUp, since the origin contains the port that start returned.
    httplib::Headers good_headers() const
    {
        return { { "X-Tallywick-Token", m_bridge.token() }, { "Origin", origin() } };
    }

    test_support::TempDir m_dir;
    // Declared after m_dir because it is built from that path; it is also destroyed first, while
    // the folder still exists.
    FrontendBridge m_bridge { m_dir.path() };
    uint16_t m_port { 0 };
};

TEST_F(FrontendBridgeTest, CallsCarryArgumentsAndAnswerJson)
{
    // Non-ASCII text, a number and a nested object in one list show that arguments keep both their
    // order and their JSON types.
    auto res = post("/api/echo", R"(["邮箱", 3, {"k": true}])", good_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = core::parse_json(res->body);
    EXPECT_EQ(body["args"], core::parse_json(R"(["邮箱", 3, {"k": true}])"));
    // Answers such as that of get_env_config contain credentials, so the browser must not keep a
    // copy in its cache.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    // Same-origin calls without an Origin header (a plain tool) are accepted too.
    auto no_origin = post("/api/echo", "[]", { { "X-Tallywick-Token", m_bridge.token() } });
    ASSERT_TRUE(no_origin);
    EXPECT_EQ(no_origin->status, 200);
}

TEST_F(FrontendBridgeTest, RefusesCallsThatFailAnyCheck)
{
    // One refused call with the status and the "error" value it must produce.
    struct Case {
        std::string name;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
        std::string error;
    };
    std::string const token = m_bridge.token();
    std::string wrong_token = token;
    // Changes just the last character, and always to a different one: 'a' becomes 'b', anything
    // else becomes 'a'. The length stays right, so only a comparison of the whole token can tell
    // the two apart.
    wrong_token.back() = wrong_token.back() == 'a' ? 'b' : 'a';
    std::vector<Case> const cases {
        { "no token", "/api/echo", "[]", { { "Origin", origin() } }, 403, "forbidden_token" },
        { "wrong token", "/api/echo", "[]", { { "X-Tallywick-Token", wrong_token } }, 403, "forbidden_token" },
        { "token prefix", "/api/echo", "[]", { { "X-Tallywick-Token", token.substr(0, 8) } }, 403, "forbidden_token" },
        { "foreign host", "/api/echo", "[]", { { "X-Tallywick-Token", token }, { "Host", "evil.example:" + std::to_string(m_port) } },
            403, "forbidden_host" },
        { "localhost host", "/api/echo", "[]", { { "X-Tallywick-Token", token }, { "Host", "localhost:" + std::to_string(m_port) } },
            403, "forbidden_host" },
        { "other port", "/api/echo", "[]", { { "X-Tallywick-Token", token }, { "Host", "127.0.0.1:1" } }, 403, "forbidden_host" },
        { "foreign origin", "/api/echo", "[]", { { "X-Tallywick-Token", token }, { "Origin", "http://evil.example" } }, 403,
            "forbidden_origin" },
        { "null origin", "/api/echo", "[]", { { "X-Tallywick-Token", token }, { "Origin", "null" } }, 403, "forbidden_origin" },
        { "private method", "/api/_append_log", "[]", good_headers(), 404, "unknown_method" },
        { "unbound method", "/api/delete_everything", "[]", good_headers(), 404, "unknown_method" },
        { "object body", "/api/echo", R"({"a": 1})", good_headers(), 400, "bad_request" },
        { "text body", "/api/echo", R"("x")", good_headers(), 400, "bad_request" },
        { "broken JSON", "/api/echo", "[1,", good_headers(), 400, "bad_request" },
        { "too many arguments", "/api/save_user_settings", "[{}, {}]", good_headers(), 400, "bad_arguments" },
        { "wrong argument type", "/api/save_user_settings", R"(["email"])", good_headers(), 400, "bad_arguments" },
        { "optional argument of wrong type", "/api/export_run_summary", "[5]", good_headers(), 400, "bad_arguments" },
    };
    // All rows share one running server, so a row that upset it would also show in the rows after
    // it and in the call below the loop.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post(c.path, c.body, c.headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        auto body = core::parse_json(res->body);
        EXPECT_EQ(body["success"], false);
        EXPECT_EQ(body["error"], c.error);
    }
    // The server is still serving after all of them.
    auto res = post("/api/export_run_summary", "[]", good_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(core::parse_json(res->body)["path"], "default");
}

// What a foreign page in the user's browser can try without the token: a preflight,
// a GET of a method, a body too large to read.
TEST_F(FrontendBridgeTest, GrantsNoCrossOriginAccessAndNoStateChangeByGet)
{
    httplib::Client client("127.0.0.1", m_port);
    // A browser sends this OPTIONS request before a cross-origin POST with a custom header.
    // Without permission in the answer it never sends the POST.
    auto preflight = client.Options("/api/echo",
        { { "Origin", "http://evil.example" }, { "Access-Control-Request-Method", "POST" },
            { "Access-Control-Request-Headers", "x-tallywick-token, content-type" } });
    ASSERT_TRUE(preflight);
    EXPECT_GE(preflight->status, 400);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Headers"));

    auto call = post("/api/echo", "[]", good_headers());
    ASSERT_TRUE(call);
    // Even a call that was accepted grants no other origin the right to read its answer.
    EXPECT_FALSE(call->has_header("Access-Control-Allow-Origin"));

    // Sent with the right token, so the 404 comes from the GET and not from the token check.
    auto by_get = client.Get("/api/echo", { { "X-Tallywick-Token", m_bridge.token() } });
    ASSERT_TRUE(by_get);
    EXPECT_EQ(by_get->status, 404);

    // The body is 5 * 1024 * 1024 letters plus four characters of brackets and quotes, 5242884
    // bytes in all. It is valid JSON with good headers, so only its size can be the reason for the
    // 413.
    auto oversize = post("/api/echo", "[\"" + std::string(5 * 1024 * 1024, 'a') + "\"]", good_headers());
    ASSERT_TRUE(oversize);
    EXPECT_EQ(oversize->status, 413);
}

TEST_F(FrontendBridgeTest, FailuresShowOnlyWhatMayReachTheUser)
{
    auto typed = post("/api/typed_failure", "[]", good_headers());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, 500);
    // Built from two arguments of the Failure thrown in SetUp: the user message, then the code in
    // square brackets.
    EXPECT_EQ(core::parse_json(typed->body)["message"], "设置无法保存 [SETTINGS_WRITE_FAILED]");
    EXPECT_EQ(typed->body.find("secret"), std::string::npos);

    auto untyped = post("/api/untyped_failure", "[]", good_headers());
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 500);
    EXPECT_EQ(untyped->body.find("abc123"), std::string::npos);
    // The caller still gets a code to report, a general one in place of the exception's own text.
    EXPECT_NE(untyped->body.find("PROCESSING_FAILED"), std::string::npos);
}

TEST_F(FrontendBridgeTest, ServesOnlyThePageFiles)
{
    httplib::Client client("127.0.0.1", m_port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Tallywick</title>"), std::string::npos);
    // With default-src 'none' the page may load only what another directive of the policy allows.
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    // The page's address carries the token in its query, so the browser must not pass that address
    // on as a referrer.
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    // The query must not take part in finding the file: the name looked up is index_app.js.
    auto script = client.Get("/index_app.js?token=x");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    // Covers a file that exists but is not a page file, steps out of the folder both plain and
    // percent-encoded, a hidden name, a missing file and a subfolder.
    for (std::string path : { "/notes.txt", "/../index.html", "/%2e%2e/etc/passwd", "/.hidden.js", "/missing.css",
             "/sub/index.html" }) {
        SCOPED_TRACE(path);
        auto res = client.Get(path.c_str());
        ASSERT_TRUE(res);
        // Only success is ruled out, because these paths need not all be refused with the same
        // status.
        EXPECT_NE(res->status, 200);
    }

    auto rebound = client.Get("/", { { "Host", "attacker.example" } });
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
}

TEST_F(FrontendBridgeTest, ALinkInThePageFolderServesOnlyWhatLiesInsideIt)
{
    test_support::TempDir outside;
    core::write_file_atomic(outside / "private.js", "const secret = 1;");
    // The link's own name looks like a normal script of the page, so the decision has to rest on
    // where its target lies. alias.js is the counterpart: also a link, but with a target inside
    // the folder.
    std::filesystem::create_symlink(outside / "private.js", m_dir / "leak.js");
    std::filesystem::create_symlink(m_dir / "index_app.js", m_dir / "alias.js");

    httplib::Client client("127.0.0.1", m_port);
    auto leak = client.Get("/leak.js");
    ASSERT_TRUE(leak);
    EXPECT_EQ(leak->status, 404);
    // The 404 body must not quote the target's content either.
    EXPECT_EQ(leak->body.find("secret"), std::string::npos);

    auto alias = client.Get("/alias.js");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->status, 200);
    EXPECT_EQ(alias->body, "const APP_VISIBLE_COPY = {};");
}

TEST_F(FrontendBridgeTest, ListensOnLoopbackOnly)
{
    // The kernel's table of listening sockets: our port must appear bound to 127.0.0.1.
    std::ifstream table("/proc/net/tcp");
    ASSERT_TRUE(table);
    // Room enough for the four hex digits of the highest port, FFFF, and the closing zero.
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", m_port);
    std::string const loopback = std::string("0100007F:") + port_hex;
    std::string line;
    bool found_loopback = false;
    bool found_other = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. This skips the heading line, whose fourth word is not a
        // state, and the connections that earlier calls left on the same port.
        if (state != "0A" || !local.ends_with(std::string(":") + port_hex))
            continue;
        (local == loopback ? found_loopback : found_other) = true;
    }
    EXPECT_TRUE(found_loopback);
    // A socket bound to every interface would show 00000000 as its address and be counted here.
    EXPECT_FALSE(found_other);
    EXPECT_EQ(m_bridge.page_url(), origin() + "/?token=" + m_bridge.token());
    // A lower bound only: the tests do not fix the exact length of the token.
    EXPECT_GE(m_bridge.token().size(), 32u);
}

TEST(FrontendBridgeBinding, RefusesNamesThatAreNotPublicMethods)
{
    test_support::TempDir dir;
    FrontendBridge bridge(dir.path());
    auto noop = [](Json const&) { return Json::object(); };
    // A leading underscore, an empty name, a slash, a dot and a space are each refused at bind
    // time, so such a name can never become reachable under /api/.
    for (std::string name : { "_sync_run_state_store_from_legacy", "", "a/b", "a.b", "get progress" })
        EXPECT_THROW(bridge.bind(name, noop), core::InvalidArgument) << name;
    bridge.bind("get_progress", noop);
    EXPECT_TRUE(bridge.has_method("get_progress"));
    bridge.start();
    // The name itself is acceptable here; it is refused because the bridge is already running.
    EXPECT_THROW(bridge.bind("late", noop), core::InvalidArgument);
    bridge.stop();
    // The second call checks that stopping a stopped bridge does no harm, which lets a fixture
    // stop it before the destructor runs.
    bridge.stop();
    EXPECT_FALSE(bridge.is_running());
}

// ---- The application object behind the bridge ---------------------------------

// The secret store is exercised against a real Secret Service elsewhere; here only the
// settings calls' own rules matter.
class MemorySecretStore : public platform::SecretStore {
public:
    void store(std::string const& service, std::string const& account, std::string const& secret) override
    {
        // The lock is needed because calls through the bridge reach the store on a server thread,
        // while tests also use it from their own.
        std::lock_guard lock(m_mutex);
        // The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
        // share one key. Storing again under the same pair replaces the secret.
        m_entries[service + "\n" + account] = secret;
    }
    std::optional<std::string> lookup(std::string const& service, std::string const& account) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(service + "\n" + account);
        // Returns a copy, so the result stays valid after the lock is released and the entry is
        // removed.
        return it == m_entries.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool remove(std::string const& service, std::string const& account) override
    {
        std::lock_guard lock(m_mutex);
        // True only when there was an entry to remove.
        return m_entries.erase(service + "\n" + account) > 0;
    }
    size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
};

// A window the tests control: it records what was asked and answers as told.
class ScriptedWindowShell : public platform::WindowShell {
public:
    std::string renderer() const override { return "scripted"; }
    std::vector<platform::ScreenInfo> screens() override { return {}; }
    void create_window(platform::WindowOptions const&) override { }
    void run(std::function<void()>) override { }
    // Only reports the flag below. outcome can still say NoWindow while this is true, which is how
    // a window that vanishes between question and action is played.
    bool has_window() const override { return window; }
    platform::WindowActionOutcome minimize() override { return answer("minimize"); }
    platform::WindowActionOutcome maximize() override { return answer("maximize"); }
    platform::WindowActionOutcome destroy() override { return answer("destroy"); }
    std::optional<std::string> choose_directory(std::string const&) override
    {
        calls.push_back("choose_directory");
        return chosen;
    }
    std::optional<std::string> choose_file(std::string const&) override
    {
        calls.push_back("choose_file");
        return chosen;
    }

    bool window { true };
    // One shared answer for minimize, maximize and destroy.
    platform::WindowActionOutcome outcome { platform::WindowResult::Done, {} };
    // What both pickers return; empty stands for a dialog the user cancelled.
    std::optional<std::string> chosen;
    // Names of the calls in the order they arrived. It has no lock, so tests read it only after
    // the call in question has answered.
    std::vector<std::string> calls;

private:
    platform::WindowActionOutcome answer(std::string call)
    {
        // Recorded before the answer is given, so actions that are told to fail are listed too.
        calls.push_back(std::move(call));
        return outcome;
    }
};

// Puts every path under dir, so no test touches the settings of the person running it. The caller
// keeps its own share of secrets and can look at what the settings store put there.
std::unique_ptr<InvoiceAppAPI> make_api(std::filesystem::path const& dir, std::shared_ptr<MemorySecretStore> secrets)
{
    InvoiceAppAPI::Options options;
    options.settings_store
        = std::make_shared<UserSettingsStore>(dir / "settings" / "user_settings.json", std::vector<std::filesystem::path> {}, secrets);
    options.runtime_data_dir = dir / "runtime";
    options.packaged_diagnostics_dir = dir / "packaged";
    // Does not exist yet. Settings fall back to it when no folder is stored, and a test below
    // expects it to be created then.
    options.default_save_path = dir / "desktop" / "发票整理";
    options.packaged = false;
    options.build_identity = Json { { "build_label", "test" } };
    options.revision_resolver = [] { return std::string(40, 'a'); };
    return std::make_unique<InvoiceAppAPI>(std::move(options));
}

class ApplicationBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv(RUN_CONTEXT_ENV);
        // The environment variable and this path belong to the whole process. Left over from
        // elsewhere, they would pin the save folder and break the settings tests.
        set_explicit_run_context_path("");
        m_api = make_api(m_dir.path(), m_secrets);
        // The bound methods work on *m_api, so it has to outlive the bridge. The order of the
        // members ensures that, since m_bridge is declared later and destroyed earlier.
        bind_invoice_app_api(m_bridge, *m_api);
        m_port = m_bridge.start();
    }

    void TearDown() override
    {
        // Stopped first, so that no call is served while the run context path is being reset.
        m_bridge.stop();
        set_explicit_run_context_path("");
    }

    // Posts with the token but no Origin, which the bridge accepts. Status 0 with a null value
    // means that no HTTP answer came at all.
    std::pair<int, Json> call(std::string const& method, std::string const& body)
    {
        httplib::Client client("127.0.0.1", m_port);
        auto res = client.Post(("/api/" + method).c_str(), { { "X-Tallywick-Token", m_bridge.token() } }, body,
            "application/json");
        if (!res)
            return { 0, Json() };
        return { res->status, core::parse_json(res->body) };
    }

    std::filesystem::path settings_file() const { return m_dir / "settings" / "user_settings.json"; }

    test_support::TempDir m_dir;
    std::shared_ptr<MemorySecretStore> m_secrets { std::make_shared<MemorySecretStore>() };
    std::unique_ptr<InvoiceAppAPI> m_api;
    FrontendBridge m_bridge { m_dir.path() };
    uint16_t m_port { 0 };
};

TEST_F(ApplicationBridgeTest, BindsExactlyTheFrontendMethods)
{
    std::vector<std::string> const expected { "start_processing", "stop_processing", "get_progress", "get_results",
        "get_processed_records", "export_run_summary", "choose_directory", "open_folder", "open_manual_check_folder",
        "view_invoice", "retry_all_errors", "retry_single_invoice", "get_default_save_path", "load_user_settings",
        "save_user_settings", "clear_user_settings", "get_env_config", "get_run_context", "test_connection",
        "test_email_auth", "choose_mail_folder", "choose_mbox_file", "get_demo_mail_setup", "close_window",
        "minimize_window", "maximize_window" };
    // Compares whole vectors, so an extra name, a missing name and a changed order all fail.
    // Adding a method for the page means adding it here in the same place.
    EXPECT_EQ(bound_method_names(), expected);
    for (auto const& name : expected)
        EXPECT_TRUE(m_bridge.has_method(name)) << name;
    // Helpers of the object that the page must never reach.
    for (std::string name : { "set_window_shell", "settings_store", "append_log", "mark_quota_exhausted",
             "sync_run_state_store", "refresh_run_context", "note_session_settings", "wait_for_worker" }) {
        EXPECT_EQ(call(name, "[]").first, 404) << name;
    }
}

TEST_F(ApplicationBridgeTest, RefusesArgumentsOfTheWrongCountOrType)
{
    struct Case {
        std::string method;
        std::string body;
    };
    // The settings rows go from outside to inside: no argument, an argument that is not an object,
    // then an object in which one field has the wrong type. The limits row passes a list where an
    // object keyed by profile name belongs.
    std::vector<Case> const cases {
        { "start_processing", R"(["", "", "", "", "", ""])" },
        { "start_processing", R"(["", "", "", "", "a@qq.com", "code", 12345678])" },
        { "get_progress", "[1]" },
        { "open_folder", "[]" },
        { "view_invoice", "[null]" },
        { "test_connection", R"(["a@qq.com", "code"])" },
        { "save_user_settings", "[]" },
        { "save_user_settings", R"(["email"])" },
        { "save_user_settings", R"([{"email": 5}])" },
        { "save_user_settings", R"([{"remember_settings": "no"}])" },
        { "save_user_settings", R"([{"glm_profile_limits": [1, 2]}])" },
        { "export_run_summary", R"(["a", "b"])" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        auto [status, body] = call(c.method, c.body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body["error"], "bad_arguments");
        // The message names the method first, so a refused call can be traced from its text alone.
        EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.method)) << body.dump();
    }
    // None of the refused saves reached the store.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // The refused start_processing calls must not have begun a run either.
    EXPECT_EQ(Access::text(*m_api, "run_state"), "idle");
}

TEST_F(ApplicationBridgeTest, SettingsRoundTripThroughTheBridge)
{
    std::filesystem::path const out = m_dir / "out folder";
    // Two entries are there to be changed on the way in: save_path has spaces around it, and
    // legacy_option is a key the settings do not know.
    Json incoming { { "email", "li.si@qq.com" }, { "auth_code", "imap-code-1" }, { "api_key", "glm-secret-key" },
        { "company", "星河科技" }, { "quick_range", "custom" }, { "date_from", "2026-03-01" },
        { "date_to", "2026-03-31" }, { "save_path", "  " + out.string() + "  " }, { "legacy_option", 1 } };
    // The body of a call is its argument list, so the settings object travels as the only element
    // of an array.
    auto [status, saved] = call("save_user_settings", Json::array({ incoming }).dump());
    ASSERT_EQ(status, 200) << saved.dump();
    EXPECT_EQ(saved["success"], true);
    EXPECT_EQ(saved["message"], "设置已保存");
    EXPECT_EQ(saved["path"], settings_file().string());
    std::string const file = core::read_file(settings_file());
    // Both credentials go to the secret store, so the settings file must not contain them in plain
    // text. The unknown key is dropped on saving as well.
    EXPECT_EQ(file.find("imap-code-1"), std::string::npos);
    EXPECT_EQ(file.find("glm-secret-key"), std::string::npos);
    EXPECT_EQ(file.find("legacy_option"), std::string::npos);

    auto [load_status, loaded] = call("load_user_settings", "[]");
    ASSERT_EQ(load_status, 200);
    Json const& settings = loaded["settings"];
    EXPECT_EQ(settings["email"], "li.si@qq.com");
    // Loading puts the credentials from the secret store back beside the values from the file.
    EXPECT_EQ(settings["auth_code"], "imap-code-1");
    EXPECT_EQ(settings["api_key"], "glm-secret-key");
    EXPECT_EQ(settings["company"], "星河科技");
    EXPECT_EQ(settings["quick_range"], "custom");
    EXPECT_EQ(settings["save_path"], out.string()); // trimmed, absolute
    // The test never creates this folder itself; the settings calls have to do it.
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_EQ(settings["remember_settings"], true);
    // Not sent in the save, so this is the default being filled in.
    EXPECT_EQ(settings["glm_profile_limits"], (Json { { "ocr", 2 }, { "text", 2 }, { "vision_quality", 2 } }));
    EXPECT_FALSE(settings.contains("legacy_option"));
    EXPECT_EQ(loaded["settings_path"], settings_file().string());

    auto [env_status, env] = call("get_env_config", "[]");
    EXPECT_EQ(env, (Json { { "success", true }, { "email", "li.si@qq.com" }, { "auth_code", "imap-code-1" },
                       { "api_key", "glm-secret-key" } }));

    // A later save with only some keys keeps the rest of what was stored.
    auto [partial_status, partial] = call("save_user_settings", R"([{"company": "月光商贸"}])");
    EXPECT_EQ(partial["success"], true);
    // The save sent only the company; auth_code still being there shows that new keys are merged
    // over the stored ones.
    EXPECT_EQ(m_api->load_user_settings()["settings"]["auth_code"], "imap-code-1");
    EXPECT_EQ(m_api->load_user_settings()["settings"]["company"], "月光商贸");

    // Not remembering overwrites the stored values with the defaults.
    auto [forget_status, forget] = call("save_user_settings", R"([{"remember_settings": false, "email": "x@qq.com"}])");
    EXPECT_EQ(forget["success"], true);
    Json const after = m_api->load_user_settings()["settings"];
    // The email sent in the same call is dropped too: with remember_settings false, neither the
    // old nor the new value is kept.
    EXPECT_EQ(after["email"], "");
    EXPECT_EQ(after["auth_code"], "");
    EXPECT_EQ(after["api_key"], "");
    EXPECT_EQ(after["quick_range"], "last_30_days");
    EXPECT_EQ(after["remember_settings"], false);
    // With the chosen folder forgotten, the path falls back to default_save_path from make_api.
    EXPECT_EQ(after["save_path"], (m_dir / "desktop" / "发票整理").string());
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "desktop" / "发票整理"));
}

TEST_F(ApplicationBridgeTest, TheMailServerSettingOutlivesNotRememberingAndClear)
{
    // A company mailbox cannot log in without its server, which is no secret: choosing
    // not to remember credentials must not take it away.
    auto [status, saved] = call("save_user_settings",
        R"([{"email": "wang@corp.example", "auth_code": "c0de", "imap_host": "imap.corp.example", "imap_port": 9993}])");
    ASSERT_EQ(status, 200) << saved.dump();
    auto [forget_status, forget] = call("save_user_settings", R"([{"remember_settings": false}])");
    EXPECT_EQ(forget["success"], true);
    Json after = m_api->load_user_settings()["settings"];
    // The credential goes while the server and port from the first save stay, although the second
    // save mentioned neither.
    EXPECT_EQ(after["auth_code"], "");
    EXPECT_EQ(after["imap_host"], "imap.corp.example");
    EXPECT_EQ(after["imap_port"], 9993);

    // What the page sends wins over what was stored, also when not remembering.
    call("save_user_settings", R"([{"remember_settings": false, "imap_host": "mail.other.example", "imap_port": 993}])");
    after = m_api->load_user_settings()["settings"];
    EXPECT_EQ(after["imap_host"], "mail.other.example");
    EXPECT_EQ(after["imap_port"], 993);

    call("clear_user_settings", "[]");
    // Clearing goes further than not remembering: it empties the server setting too.
    EXPECT_EQ(m_api->load_user_settings()["settings"]["imap_host"], "");
}

TEST_F(ApplicationBridgeTest, StoredKeysOutsideTheTableAreDroppedAndClearRemovesEverything)
{
    std::filesystem::create_directories(settings_file().parent_path());
    // Written directly instead of through a save, because a save would never let old_setting into
    // the file.
    core::write_file_atomic(settings_file(),
        R"({"version": 1, "values": {"email": "old@163.com", "old_setting": "x"}, "protected": {}})");
    Json loaded = m_api->load_user_settings();
    EXPECT_EQ(loaded["settings"]["email"], "old@163.com");
    EXPECT_FALSE(loaded["settings"].contains("old_setting"));
    // Loading only hides the unknown key; this save rewrites the file without it. The email, known
    // only from the file, has to survive the rewrite.
    m_api->save_user_settings(Json { { "auth_code", "c0de" } });
    std::string const file = core::read_file(settings_file());
    EXPECT_EQ(file.find("old_setting"), std::string::npos);
    EXPECT_NE(file.find("old@163.com"), std::string::npos);
    // The auth_code just saved is in the secret store, so the later count of zero proves that
    // clearing removed it.
    EXPECT_GT(m_secrets->size(), 0u);

    auto [status, cleared] = call("clear_user_settings", "[]");
    EXPECT_EQ(cleared, (Json { { "success", true }, { "message", "本地设置已清除" } }));
    // Clearing has two places to empty, the settings file and the secret store. A secret left
    // behind would come back with the next load.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(m_secrets->size(), 0u);
    EXPECT_EQ(m_api->get_env_config()["auth_code"], "");
}

TEST_F(ApplicationBridgeTest, AControlledRunPinsTheSaveFolder)
{
    std::filesystem::path const root = m_dir / "runs" / "r7";
    std::filesystem::create_directories(root);
    core::write_file_atomic(root / "ctx.json",
        Json { { "run_root", root.string() }, { "locked_email", "qa@qq.com" } }.dump());
    // Set after SetUp built the application object, so the object has to look the context up when
    // it is asked rather than once at construction.
    set_explicit_run_context_path((root / "ctx.json").string());

    auto [status, path] = call("get_default_save_path", "[]");
    // Derived from run_root alone: the context names no output folder, and a root of runs/r7 gives
    // runs/r7/output.
    EXPECT_EQ(path, (root / "output").string());
    EXPECT_TRUE(std::filesystem::is_directory(root / "output"));

    // The save itself may go through, but the folder it names has no effect while the run context
    // is set.
    m_api->save_user_settings(Json { { "save_path", (m_dir / "elsewhere").string() } });
    EXPECT_EQ(m_api->load_user_settings()["settings"]["save_path"], (root / "output").string());
    // No window shell is set in this test, so this success also shows that the pinned folder is
    // returned without opening a dialog.
    EXPECT_EQ(m_api->choose_directory(), (Json { { "success", true }, { "path", (root / "output").string() } }));

    Json context = m_api->get_run_context();
    EXPECT_EQ(context["enabled"], true);
    EXPECT_EQ(context["locked_email"], "qa@qq.com");
    EXPECT_EQ(context["locked_output_path"], (root / "output").string());
}

TEST_F(ApplicationBridgeTest, WindowCallsAnswerForEveryKindOfShell)
{
    // One kind of shell with the message each of the two actions must give; success applies to
    // both.
    struct Case {
        std::string name;
        std::shared_ptr<platform::WindowShell> shell;
        std::string minimize;
        std::string maximize;
        bool success;
    };
    auto with_window = std::make_shared<ScriptedWindowShell>();
    auto failing = std::make_shared<ScriptedWindowShell>();
    // The text of the outcome ends up after the colon in the message shown to the user.
    failing->outcome = { platform::WindowResult::Failed, "no compositor" };
    auto closed_meanwhile = std::make_shared<ScriptedWindowShell>();
    closed_meanwhile->outcome = { platform::WindowResult::NoWindow, {} };
    // No shell at all and a shell without a window give different messages. A window that
    // disappears during the call reads the same as having had none.
    std::vector<Case> const cases {
        { "no shell", nullptr, "桌面窗口接口不可用", "桌面窗口接口不可用", false },
        { "no window (--serve)", std::make_shared<platform::HeadlessWindowShell>(), "当前没有可最小化的桌面窗口",
            "当前没有可最大化的桌面窗口", false },
        { "a window", with_window, "窗口已最小化", "窗口已最大化", true },
        { "the shell fails", failing, "窗口最小化失败: no compositor", "窗口最大化失败: no compositor", false },
        { "the window went away", closed_meanwhile, "当前没有可最小化的桌面窗口", "当前没有可最大化的桌面窗口", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_api->set_window_shell(c.shell);
        EXPECT_EQ(call("minimize_window", "[]").second, (Json { { "success", c.success }, { "message", c.minimize } }));
        EXPECT_EQ(call("maximize_window", "[]").second, (Json { { "success", c.success }, { "message", c.maximize } }));
    }
    // One call each, in order: the shell is asked once per action and not retried.
    EXPECT_EQ(with_window->calls, (std::vector<std::string> { "minimize", "maximize" }));

    m_api->set_window_shell(nullptr);
    EXPECT_EQ(m_api->close_window(), (Json { { "success", false }, { "message", "桌面窗口接口不可用" } }));
    m_api->set_window_shell(std::make_shared<platform::HeadlessWindowShell>());
    // close_window is checked here only where it cannot succeed, since a successful close ends the
    // whole process. The CloseWindow test covers that case.
    EXPECT_EQ(m_api->close_window(), (Json { { "success", false }, { "message", "当前没有可关闭的桌面窗口" } }));
    // A picker that yields nothing answers with success false alone, without a path or message. A
    // cancelled dialog below gives the same answer.
    EXPECT_EQ(m_api->choose_directory(), (Json { { "success", false } }));

    auto chooser = std::make_shared<ScriptedWindowShell>();
    chooser->chosen = "/home/li/发票";
    m_api->set_window_shell(chooser);
    EXPECT_EQ(m_api->choose_directory(), (Json { { "success", true }, { "path", "/home/li/发票" } }));
    chooser->chosen.reset();
    EXPECT_EQ(m_api->choose_directory(), (Json { { "success", false } }));

    // The local mail folder's pickers: a folder, an mbox file, nothing when cancelled.
    chooser->calls.clear();
    chooser->chosen = "/home/li/邮件";
    EXPECT_EQ(call("choose_mail_folder", "[]").second, (Json { { "success", true }, { "path", "/home/li/邮件" } }));
    chooser->chosen = "/home/li/Inbox.mbox";
    EXPECT_EQ(call("choose_mbox_file", "[]").second, (Json { { "success", true }, { "path", "/home/li/Inbox.mbox" } }));
    chooser->chosen.reset();
    EXPECT_EQ(call("choose_mbox_file", "[]").second, (Json { { "success", false } }));
    // The mail folder goes through the directory dialog and the mbox file through the file dialog.
    // The cancelled call is recorded as well.
    EXPECT_EQ(chooser->calls, (std::vector<std::string> { "choose_directory", "choose_file", "choose_file" }));
    m_api->set_window_shell(std::make_shared<platform::HeadlessWindowShell>());
    EXPECT_EQ(call("choose_mail_folder", "[]").second, (Json { { "success", false } }));
}

// The fresh process's part: a window, a worker process, then the close.
[[noreturn]] void close_window_and_wait(std::filesystem::path const& dir, std::filesystem::path const& pid_file)
{
    ::unsetenv(RUN_CONTEXT_ENV);
    set_explicit_run_context_path("");
    auto api = make_api(dir, std::make_shared<MemorySecretStore>());
    auto shell = std::make_shared<ScriptedWindowShell>();
    api->set_window_shell(shell);
    // A stand-in for a recovery worker: it leads its own process group.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose number is its own pid. That is why
    // the test can later address the whole group as -worker.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t worker = -1;
    char const* argv[] = { "sleep", "300", nullptr };
    // The exit codes 3, 4 and 5 differ from the expected 0, so a failed death test shows which
    // step went wrong.
    if (posix_spawnp(&worker, "sleep", nullptr, &attr, const_cast<char**>(argv), environ) != 0)
        std::_Exit(3);
    // Written before the close, because the process may end at any moment after it and the parent
    // learns the pid only from this file.
    core::write_file_atomic(pid_file, std::to_string(worker));
    // The call still returns its answer to the page; the process ends shortly afterwards, not
    // inside the call.
    Json answer = api->close_window();
    if (answer != Json { { "success", true }, { "message", "窗口关闭中" } })
        std::_Exit(4);
    // The process ends on its own; this bound only keeps a failure from hanging.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(5);
}

// close_window ends the process itself; it runs in a fresh process of this binary, and
// the worker process it leaves behind must not survive it.
TEST(CloseWindow, EndsTheProcessWithItsWorkerProcessGroups)
{
    // The fresh process runs this body again: it finds the parent's folder in the
    // environment instead of making its own.
    std::optional<test_support::TempDir> own;
    char const* inherited = std::getenv("TW_CLOSE_WINDOW_TEST_DIR");
    // The folder is made only when the variable is absent, and own then keeps it alive to the end
    // of the body. The fresh process leaves own empty, so it neither makes nor deletes a folder.
    std::filesystem::path const dir = inherited ? std::filesystem::path(inherited) : own.emplace().path();
    ::setenv("TW_CLOSE_WINDOW_TEST_DIR", dir.c_str(), 1);
    std::filesystem::path const pid_file = dir / "worker.pid";
    // This style starts the binary again instead of only forking, since a fork would copy a
    // process that may have had server threads. The new process inherits the variable set just
    // above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exit code of 0 can only come from close_window, as the function's own exits use other
    // codes. The empty pattern accepts any error output.
    EXPECT_EXIT(close_window_and_wait(dir, pid_file), ::testing::ExitedWithCode(0), "");

    pid_t const worker = static_cast<pid_t>(std::stol(core::read_file(pid_file)));
    // A process counts as gone when its /proc entry is missing or when it is a zombie, which has
    // ended but has not been collected by its parent.
    auto gone = [worker] {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        if (!stat)
            return true;
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state follows the program name, which stands in parentheses and may itself contain
        // one, so the search runs from the end. In "1234 (sleep) Z 1" the last ')' is at index 11,
        // and the state is two further on, at 13.
        size_t close = text.rfind(')');
        return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
    };
    // The worker may outlast the program by a moment, so its end is polled every 20 ms for at most
    // ten seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(gone()) << "the worker " << worker << " outlived the program";
    if (!gone())
        ::kill(-worker, SIGKILL);
    ::unsetenv("TW_CLOSE_WINDOW_TEST_DIR");
}

}
}
