/*
 * Tests the mailbox login and the model service with the credentials given, and turns each outcome
 * into a success flag and a fixed message. InvoiceAppAPI::test_connection loads the settings and
 * passes them to run_connection_test, which tries the mailbox first and stops at the first
 * failure. The key and the service address are checked locally before a request is sent. Details
 * of exceptions go to the log, while the caller gets one of the prepared texts.
 */
#include "app/connection_test.h"

#include "app/app_api.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"

#include "core/ascii.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "extract/glm_request_error.h"
#include "extract/glm_runtime.h"
#include "extract/model_profile.h"
#include "mail/email_fetcher.h"

#include <cstdio>

namespace tallywick::app {

namespace {

core::Json answer(bool success, std::string_view message)
{
    core::Json out = core::Json::object();
    out["success"] = success;
    out["message"] = std::string(message);
    return out;
}

std::string email_domain(std::string const& email)
{
    auto at = email.find('@');
    return at == std::string::npos ? std::string() : core::ascii_lower(std::string_view(email).substr(at + 1));
}

// Removes the fetcher's staging folder whatever happens.
struct ScratchFolder {
    std::filesystem::path path;
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// An empty result means the mailbox passed; a string is the message to show. A connect that
// returns false is reported as a refused login, an exception as a connection problem.
std::optional<std::string> mailbox_step(std::string const& email, std::string const& auth_code,
    ConnectionTestOptions const& options)
{
    try {
        // Declared ahead of the fetcher, so it is destroyed after it and the folder is removed
        // once the fetcher is gone. The random suffix keeps simultaneous tests apart.
        ScratchFolder scratch { std::filesystem::temp_directory_path() / ("tallywick-connection-test-" + core::random_hex(8)) };
        mail::EmailFetcherConfig config;
        config.email_address = email;
        config.auth_code = auth_code;
        config.imap_host = options.imap_host;
        config.imap_port = options.imap_port;
        config.staging_dir = scratch.path;
        config.connection_options = options.imap_options;
        mail::EmailFetcher fetcher(std::move(config));
        if (!fetcher.connect())
            return std::string(CONNECTION_IMAP_LOGIN_FAILED);
        // Still inside the try block, so an exception while disconnecting also fails the step.
        fetcher.disconnect();
        return std::nullopt;
    } catch (std::exception const& error) { // any failure of this step answers with our own text only
        core::log_warning(std::string("Connection test mailbox step failed: ") + error.what());
        return std::string(CONNECTION_IMAP_ERROR_PREFIX) + std::string(CONNECTION_IMAP_ERROR_DETAIL);
    }
}

}

std::string connection_failure_message(std::optional<int> http_status, std::optional<long long> business_code,
    std::string_view reason)
{
    if (http_status == 401)
        return "连接失败 - API Key 鉴权未通过或无效";
    if (http_status == 402)
        return "连接失败 - GLM API 额度已耗尽，请充值或更换 API Key";
    // Stands before the general status row so that a business code can explain an ordinary status:
    // status 400 with code 1302 is reported as rate limiting, not as status 400. An absent
    // optional compares unequal to a number, so missing values fall through.
    if (http_status == 429 || business_code == 1302 || reason == "rate_limited")
        return "连接失败 - 触发限流，请求并发过高";
    if (reason == "timeout")
        return "API连接失败 - 请求超时，请检查您的网络连接";
    if (reason == "connection_error")
        return "API连接失败 - 无法连接到智谱 API 服务器";
    if (http_status)
        return "连接异常 - 状态码: " + std::to_string(*http_status);
    return std::string(CONNECTION_UNKNOWN_FAILURE);
}

core::Json run_connection_test(std::string const& email, std::string const& auth_code, std::string const& api_key,
    core::Json const& settings, ConnectionTestOptions const& options)
{
    // Holds what helps diagnosis without the secrets: the address's domain, whether a code was
    // given, and the key's length in characters.
    std::string line = "Testing connection: email_domain=" + email_domain(email)
        + ", auth_code_present=" + (auth_code.empty() ? "false" : "true")
        + ", api_key_length=" + std::to_string(core::code_point_count(api_key)) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    // Without an authorisation code the mailbox is skipped, and the answer depends on the key and
    // the service alone.
    if (!auth_code.empty())
        if (auto refused = mailbox_step(email, auth_code, options))
            return answer(false, *refused);

    // Counts characters, not bytes: five are refused, six go on to the real request. An empty key
    // ends here too.
    if (core::code_point_count(api_key) <= 5)
        return answer(false, CONNECTION_KEY_MALFORMED);
    // Checked before the runtime is built, so no request carries the key to an address that is
    // refused.
    if (!extract::is_valid_glm_api_base(extract::glm_api_base_from_settings(settings)))
        return answer(false, extract::GLM_API_BASE_REFUSED_MESSAGE);

    try {
        extract::GlmRuntime::Options runtime_options;
        // Settings that are not a JSON object are replaced by an empty one.
        runtime_options.settings = settings.is_object() ? settings : core::Json::object();
        runtime_options.ca_file = options.model_ca_file;
        extract::GlmRuntime runtime(api_key, std::move(runtime_options));
        core::Json payload = { { "messages", core::Json::array({ { { "role", "user" }, { "content", "Hi" } } }) },
            { "max_tokens", 5 } };
        // This inner handler runs while the runtime still exists, so it can close it and use the
        // error's status, code and reason. In the outer handler the runtime has already been
        // destroyed by unwinding.
        try {
            // The reply's text is picked out and then dropped; what counts is that the request
            // returned without throwing.
            runtime.request(
                "text", payload,
                [](core::Json const& body) { return body.at("choices").at(0).at("message").at("content"); }, 1, 15.0);
        } catch (extract::GlmRequestError const& error) {
            runtime.close();
            return answer(false, connection_failure_message(error.http_status(), error.business_code(), error.reason()));
        }
        runtime.close();
        return answer(true, CONNECTION_READY);
    } catch (core::Failure const& failure) { // the runtime refused or closed: only our own text is shown
        // Logs the failure's type, not its text.
        core::log_warning("Connection test failed: " + failure.type_name());
        return answer(false, CONNECTION_UNKNOWN_FAILURE);
    }
}

core::Json InvoiceAppAPI::test_connection(std::string email, std::string auth_code, std::string api_key)
{
    core::Json settings = core::Json::object();
    // A load that throws leaves the empty object in place, so the test still runs and gives an
    // answer.
    try {
        settings = settings_store().load();
    } catch (std::exception const& error) { // an unreadable settings file tests the defaults
        core::log_warning(std::string("Connection test could not read the settings: ") + error.what());
    }
    // The trust anchors and the dialled address keep their defaults here; just the host and port
    // come from the settings.
    ConnectionTestOptions options;
    ImapServerSetting server = imap_server_setting(settings);
    options.imap_host = server.host;
    options.imap_port = server.port;
    return run_connection_test(email, auth_code, api_key, settings, options);
}

}
