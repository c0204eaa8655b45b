#pragma once

#include "core/json.h"
#include "mail/imap_client.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::app {

inline constexpr std::string_view CONNECTION_IMAP_LOGIN_FAILED = "邮箱 IMAP 登录验证失败";
inline constexpr std::string_view CONNECTION_IMAP_ERROR_PREFIX = "邮箱连接异常: ";
inline constexpr std::string_view CONNECTION_IMAP_ERROR_DETAIL = "无法完成邮箱连接测试，请检查网络或 IMAP 设置";
inline constexpr std::string_view CONNECTION_KEY_MALFORMED = "连接失败 - API Key 格式不正确";
inline constexpr std::string_view CONNECTION_READY = "连接成功 - 智谱 GLM 服务已就绪";
inline constexpr std::string_view CONNECTION_UNKNOWN_FAILURE = "网络或API未知异常: GLM 请求失败";

// The message of a failed test request, first matching row wins: 401, 402, a
// concurrency limit (429, code 1302 or "rate_limited"), "timeout", "connection_error",
// any other HTTP status ("连接异常 - 状态码: {status}"), otherwise the unknown failure.
std::string connection_failure_message(std::optional<int> http_status, std::optional<long long> business_code,
    std::string_view reason);

struct ConnectionTestOptions {
    // The `imap_host` / `imap_port` settings (an empty host: the address's channel).
    std::string imap_host;
    int imap_port { 993 };
    // Tests only: the mailbox's trust anchor and dialled address.
    mail::ImapClientOptions imap_options;
    // Tests only: the model service's trust anchor (else the system store or
    // SSL_CERT_FILE).
    std::optional<std::filesystem::path> model_ca_file;
};

// The page's connection test: the mailbox login when an authorisation code is given,
// then one short chat request of the "text" profile to the service the settings name
// (`glm_api_base`). {success, message}; the message is always one of ours, never the
// text of a failure.
core::Json run_connection_test(std::string const& email, std::string const& auth_code, std::string const& api_key,
    core::Json const& settings, ConnectionTestOptions const& options = {});

}
