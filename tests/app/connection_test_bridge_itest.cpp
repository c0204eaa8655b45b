// The page's connection test through the bridge of the real program (`tallywick
// --serve`), whose settings point the model service at a loopback stand-in.
#include "core/atomic_file.h"
#include "tests/support/model_service_stand_in.h"
#include "tests/support/served_program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using tallywick::core::Json;
using tallywick::test_support::ModelServiceStandIn;
using tallywick::test_support::ServedProgram;
using tallywick::test_support::TempDir;

namespace {

constexpr char const* KEY = "test-api-key-123456";

std::filesystem::path program_path()
{
    return std::filesystem::path(TW_BINARY_DIR) / "bin" / "tallywick";
}

// A loopback port nothing listens on.
int closed_port()
{
    // The port starts as 0, so bind makes the system choose a free one and getsockname reads it
    // back. The socket never listens and is closed, so a connection to that port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

Json save(ServedProgram const& program, std::string const& api_base)
{
    // The array is the list of arguments and its one object is the settings. A refusal also
    // answers with status 200; the outcome is in the "success" field of the body.
    auto answer = program.call("save_user_settings",
        Json::array({ { { "remember_settings", true }, { "glm_api_base", api_base }, { "company", "示例" } } }));
    EXPECT_EQ(answer.status, 200);
    return answer.body;
}

std::string test_connection(ServedProgram const& program, std::string const& email, std::string const& code,
    std::string const& key, bool expected_success = false)
{
    auto answer = program.call("test_connection", Json::array({ email, code, key }));
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    // The fallback is the opposite of what is expected, so an answer without "success" fails in
    // both directions.
    EXPECT_EQ(answer.body.value("success", !expected_success), expected_success) << answer.body.dump();
    return answer.body.value("message", "");
}

}

TEST(ConnectionTestThroughTheBridge, AnswersEachRowOfTheMessageTable)
{
    ASSERT_TRUE(std::filesystem::exists(program_path()));
    ModelServiceStandIn service(KEY);
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    ServedProgram program(program_path(), dir / "home", { { "SSL_CERT_FILE", service.ca_file().string() } });
    ASSERT_TRUE(program.serving()) << program.output();

    // The service address is a setting: refused unless HTTPS, kept when accepted.
    Json refused = save(program, "http://127.0.0.1:1");
    EXPECT_EQ(refused.value("success", true), false);
    EXPECT_EQ(refused.value("message", ""), "模型服务地址必须以 https:// 开头，请检查高级设置中的模型服务地址");
    EXPECT_EQ(save(program, service.api_base()).value("success", false), true);
    auto loaded = program.call("load_user_settings");
    EXPECT_EQ(loaded.body["settings"].value("glm_api_base", ""), service.api_base());

    // Both refusals come before any request to the model service: the key's format is checked
    // first, and a failed mail login ends the test even with a good key.
    EXPECT_EQ(test_connection(program, "", "", "12345"), "连接失败 - API Key 格式不正确");
    EXPECT_EQ(test_connection(program, "someone@unknown-mail.example", "code", KEY), "邮箱 IMAP 登录验证失败");
    EXPECT_TRUE(service.received().empty()) << "neither answer needs the model service";

    using R = ModelServiceStandIn;
    struct Row {
        char const* name;
        // Left empty only in the "401" row, where the wrong key itself has to bring about the
        // refusal.
        std::optional<R::Reply> reply; // none: the service's own answer to this key
        std::string key;
        std::string message;
        bool success;
    } const rows[] = {
        { "ready", R::chat("Hi!"), KEY, "连接成功 - 智谱 GLM 服务已就绪", true },
        { "401", std::nullopt, "sk-not-the-right-key", "连接失败 - API Key 鉴权未通过或无效", false },
        { "402", R::error(402, "1113"), KEY, "连接失败 - GLM API 额度已耗尽，请充值或更换 API Key", false },
        { "429", R::error(429, "1302"), KEY, "连接失败 - 触发限流，请求并发过高", false },
        { "1302", R::business_code(1302), KEY, "连接失败 - 触发限流，请求并发过高", false },
        { "500", R::error(500, "500"), KEY, "连接异常 - 状态码: 500", false },
        { "unknown", R::bad_encoding(), KEY, "网络或API未知异常: GLM 请求失败", false },
        { "timeout", R::chat("late", 20.0), KEY, "API连接失败 - 请求超时，请检查您的网络连接", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = service.request_count("glm-4-flash");
        if (row.reply)
            service.script("glm-4-flash", { *row.reply });
        EXPECT_EQ(test_connection(program, "", "", row.key, row.success), row.message);
        auto received = service.received("glm-4-flash");
        // Exactly one more request, also after a rate limit, a server error or a timeout: the
        // connection test doesn't retry. It is fatal because back() needs an entry.
        ASSERT_EQ(received.size(), before + 1) << "one attempt";
        EXPECT_EQ(received.back().authorization, "Bearer " + row.key);
        EXPECT_EQ(received.back().body["messages"], Json::parse(R"([{"role": "user", "content": "Hi"}])"));
        EXPECT_EQ(received.back().body["max_tokens"], 5);
    }

    // The address passes the HTTPS check on saving although nothing listens there, so the failure
    // shows up only when connecting.
    EXPECT_EQ(save(program, "https://127.0.0.1:" + std::to_string(closed_port())).value("success", false), true);
    EXPECT_EQ(test_connection(program, "", "", KEY), "API连接失败 - 无法连接到智谱 API 服务器");

    // A settings file edited by hand cannot send a run's key anywhere but HTTPS either.
    std::filesystem::path settings_file = loaded.body.value("settings_path", "");
    ASSERT_FALSE(settings_file.empty());
    tallywick::core::Json doc = tallywick::core::parse_json(tallywick::core::read_file(settings_file));
    // Writing the file directly goes around the check made on saving. The program is still
    // running, so it has to read the address again and check it at the time of use, both for a run
    // and for a connection test.
    doc["values"]["glm_api_base"] = "http://gateway.corp.example";
    tallywick::core::write_file_atomic(settings_file, tallywick::core::dump_json(doc));
    auto started = program.call("start_processing",
        Json::array({ "", (dir / "out").string(), "", "", "someone@qq.com", "code", KEY }));
    EXPECT_EQ(started.body.value("success", true), false);
    EXPECT_EQ(started.body.value("message", ""), "模型服务地址必须以 https:// 开头，请检查高级设置中的模型服务地址");
    EXPECT_EQ(test_connection(program, "", "", KEY), "模型服务地址必须以 https:// 开头，请检查高级设置中的模型服务地址");

    // No credential ever reached the program's output.
    EXPECT_EQ(program.output().find(KEY), std::string::npos);
    EXPECT_EQ(program.output().find("sk-not-the-right-key"), std::string::npos);
}
