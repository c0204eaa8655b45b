#pragma once

#include "core/failure.h"

#include <string>
#include <string_view>

namespace tallywick::app {

// Failures a run's stage actions raise. The reason code and the user message belong
// to the type; the text says what happened without any secret.

// The mailbox refused the login, or could not be reached to try it.
class ImapLoginError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "IMAP_LOGIN_FAILED";
    static constexpr std::string_view USER_MESSAGE = "邮箱登录失败，请检查授权码和 IMAP 设置。";
    explicit ImapLoginError(std::string text = "IMAP login failed");

protected:
    ImapLoginError(std::string type_name, std::string user_message, std::string text);
};

// An address outside the known mail services with no IMAP server configured: the
// login is never tried, because the code would go to another provider's server.
// Same reason code as a failed login, but the message says what to set.
class ImapServerRequiredError : public ImapLoginError {
public:
    ImapServerRequiredError();
};

// The model service refused the API key.
class RemoteAuthError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "REMOTE_AUTH_FAILED";
    static constexpr std::string_view USER_MESSAGE = "GLM API 身份验证失败，请检查 API Key。";
    explicit RemoteAuthError(std::string text = "model service authentication failed");
};

// The model service's quota ran out during the run.
class QuotaExhaustedError : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = "QUOTA_EXHAUSTED";
    static constexpr std::string_view USER_MESSAGE = "GLM API 额度已耗尽，请充值或更换可用的 API Key。";
    explicit QuotaExhaustedError(std::string text = "model service quota exhausted");
};

// The processing session's archive could not complete.
class ProcessingLoopFailure : public core::Failure {
public:
    static constexpr std::string_view REASON_CODE = core::PROCESSING_FAILED;
    static constexpr std::string_view USER_MESSAGE = core::PROCESSING_FAILED_MESSAGE;
    explicit ProcessingLoopFailure(std::string text = "processing loop failed");
};

}
