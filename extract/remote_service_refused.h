#pragma once

#include "core/failure.h"

#include <string>

namespace tallywick::extract {

// The model service refused a remote-only extraction outright: HTTP 401 or 403 (the
// API key) or 402 (the balance). Every further document would be refused too, so this
// is raised instead of "nothing found"; the pipeline stops the run on it. It carries
// the status and nothing of the request.
class RemoteServiceRefused : public core::Failure {
public:
    explicit RemoteServiceRefused(int http_status)
        : core::Failure("RemoteServiceRefused", http_status == 402 ? "QUOTA_EXHAUSTED" : "REMOTE_AUTH_FAILED",
            http_status == 402 ? "GLM API 额度已耗尽，请充值或更换可用的 API Key。" : "GLM API 身份验证失败，请检查 API Key。",
            "model service refused the request; http_status=" + std::to_string(http_status))
        , m_http_status(http_status)
    {
    }

    int http_status() const { return m_http_status; }
    bool is_quota() const { return m_http_status == 402; }
    bool is_auth() const { return m_http_status == 401 || m_http_status == 403; }

    // Whether a status is one of the three refusals.
    static bool is_refusal_status(int http_status)
    {
        return http_status == 401 || http_status == 402 || http_status == 403;
    }

private:
    int m_http_status;
};

}
