#include "app/frontend_bridge.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

namespace tallywick::app {
namespace {

using core::Json;

class FrontendBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::write_file_atomic(m_dir / "index.html", "<!doctype html><title>Tallywick</title>");
        core::write_file_atomic(m_dir / "index_app.js", "const APP_VISIBLE_COPY = {};");
        core::write_file_atomic(m_dir / "notes.txt", "not served");
        m_bridge.bind("echo", [](Json const& args) { return Json { { "success", true }, { "args", args } }; });
        m_bridge.bind("save_user_settings", [](Json const& args) {
            BridgeArguments a("save_user_settings", args);
            a.expect_count(1, 1);
            return Json { { "success", true }, { "keys", a.object(0).size() } };
        });
        m_bridge.bind("export_run_summary", [](Json const& args) {
            BridgeArguments a("export_run_summary", args);
            a.expect_count(0, 1);
            return Json { { "success", true }, { "path", a.text_or(0, "default") } };
        });
        m_bridge.bind("typed_failure", [](Json const&) -> Json {
            throw core::Failure("SettingsWriteFailed", "SETTINGS_WRITE_FAILED", "设置无法保存", "disk says /home/x/secret");
        });
        m_bridge.bind("untyped_failure", [](Json const&) -> Json {
            throw std::runtime_error("auth code abc123 leaked");
        });
        m_port = m_bridge.start();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string origin() const { return "http://" + host(); }

    httplib::Result post(std::string const& path, std::string const& body, httplib::Headers headers)
    {
        httplib::Client client("127.0.0.1", m_port);
        return client.Post(path.c_str(), headers, body, "application/json");
    }

    httplib::Headers good_headers() const
    {
        return { { "X-Tallywick-Token", m_bridge.token() }, { "Origin", origin() } };
    }

    test_support::TempDir m_dir;
    FrontendBridge m_bridge { m_dir.path() };
    uint16_t m_port { 0 };
};

TEST_F(FrontendBridgeTest, CallsCarryArgumentsAndAnswerJson)
{
    auto res = post("/api/echo", R"(["邮箱", 3, {"k": true}])", good_headers());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto body = core::parse_json(res->body);
    EXPECT_EQ(body["args"], core::parse_json(R"(["邮箱", 3, {"k": true}])"));
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    // Same-origin calls without an Origin header (a plain tool) are accepted too.
    auto no_origin = post("/api/echo", "[]", { { "X-Tallywick-Token", m_bridge.token() } });
    ASSERT_TRUE(no_origin);
    EXPECT_EQ(no_origin->status, 200);
}

TEST_F(FrontendBridgeTest, RefusesCallsThatFailAnyCheck)
{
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

TEST_F(FrontendBridgeTest, FailuresShowOnlyWhatMayReachTheUser)
{
    auto typed = post("/api/typed_failure", "[]", good_headers());
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->status, 500);
    EXPECT_EQ(core::parse_json(typed->body)["message"], "设置无法保存 [SETTINGS_WRITE_FAILED]");
    EXPECT_EQ(typed->body.find("secret"), std::string::npos);

    auto untyped = post("/api/untyped_failure", "[]", good_headers());
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->status, 500);
    EXPECT_EQ(untyped->body.find("abc123"), std::string::npos);
    EXPECT_NE(untyped->body.find("PROCESSING_FAILED"), std::string::npos);
}

TEST_F(FrontendBridgeTest, ServesOnlyThePageFiles)
{
    httplib::Client client("127.0.0.1", m_port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Tallywick</title>"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    auto script = client.Get("/index_app.js?token=x");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    for (std::string path : { "/notes.txt", "/../index.html", "/%2e%2e/etc/passwd", "/.hidden.js", "/missing.css",
             "/sub/index.html" }) {
        SCOPED_TRACE(path);
        auto res = client.Get(path.c_str());
        ASSERT_TRUE(res);
        EXPECT_NE(res->status, 200);
    }

    auto rebound = client.Get("/", { { "Host", "attacker.example" } });
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
}

TEST_F(FrontendBridgeTest, ListensOnLoopbackOnly)
{
    // The kernel's table of listening sockets: our port must appear bound to 127.0.0.1.
    std::ifstream table("/proc/net/tcp");
    ASSERT_TRUE(table);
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
        if (state != "0A" || !local.ends_with(std::string(":") + port_hex))
            continue;
        (local == loopback ? found_loopback : found_other) = true;
    }
    EXPECT_TRUE(found_loopback);
    EXPECT_FALSE(found_other);
    EXPECT_EQ(m_bridge.page_url(), origin() + "/?token=" + m_bridge.token());
    EXPECT_GE(m_bridge.token().size(), 32u);
}

TEST(FrontendBridgeBinding, RefusesNamesThatAreNotPublicMethods)
{
    test_support::TempDir dir;
    FrontendBridge bridge(dir.path());
    auto noop = [](Json const&) { return Json::object(); };
    for (std::string name : { "_sync_run_state_store_from_legacy", "", "a/b", "a.b", "get progress" })
        EXPECT_THROW(bridge.bind(name, noop), core::InvalidArgument) << name;
    bridge.bind("get_progress", noop);
    EXPECT_TRUE(bridge.has_method("get_progress"));
    bridge.start();
    EXPECT_THROW(bridge.bind("late", noop), core::InvalidArgument);
    bridge.stop();
    bridge.stop();
    EXPECT_FALSE(bridge.is_running());
}

}
}
