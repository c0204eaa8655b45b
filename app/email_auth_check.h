#pragma once

#include "core/json.h"
#include "mail/imap_client.h"

#include <string>
#include <string_view>

namespace tallywick::app {

inline constexpr std::string_view EMAIL_AUTH_MISSING = "请先填写邮箱地址和授权码";
inline constexpr std::string_view EMAIL_AUTH_VERIFIED = "邮箱授权验证成功";
inline constexpr std::string_view EMAIL_AUTH_FAILED = "邮箱授权验证失败，请检查授权码、IMAP 设置或网络";

enum class EmailAuthResult {
    Verified,
    Failed,         // unreachable, untrusted, rejected, or a code that cannot be sent
    ServerRequired, // an address outside the known services and no server configured
};

// Opens implicit TLS to the address's server (the configured host and port when a
// host is set, else the channel's), LOGIN, LOGOUT. Never throws.
EmailAuthResult check_email_auth(std::string_view email_address, std::string_view auth_code,
    std::string_view configured_host = {}, int configured_port = 993, mail::ImapClientOptions options = {});

// {success, message} for the frontend.
core::Json email_auth_answer(EmailAuthResult result);

}
