/*
 * Builds the one-line text of a failed model request and stores the same details as separate
 * fields for callers that need to branch on them.
 */
#include "extract/glm_request_error.h"

namespace tallywick::extract {

std::string glm_request_error_message(std::string const& profile, std::optional<int> http_status,
    std::optional<long long> business_code, std::string const& reason)
{
    std::string text = "GLM request failed; profile=" + profile + "; reason=" + reason;
    if (http_status)
        text += "; http_status=" + std::to_string(*http_status);
    if (business_code)
        text += "; business_code=" + std::to_string(*business_code);
    return text;
}

// The base class is initialised before the members, so the message is built while profile and
// reason still hold their text; the moves come after.
GlmRequestError::GlmRequestError(std::string profile, std::optional<int> http_status,
    std::optional<long long> business_code, std::string reason)
    : core::Failure("GlmRequestError", "", "", glm_request_error_message(profile, http_status, business_code, reason))
    , m_profile(std::move(profile))
    , m_http_status(http_status)
    , m_business_code(business_code)
    , m_reason(std::move(reason))
{
}

}
