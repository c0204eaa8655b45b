#pragma once

#include "core/failure.h"

#include <optional>
#include <string>

namespace tallywick::extract {

// The one failure of a model request. It carries the profile alias, the HTTP status,
// the business code and a fixed reason word, and nothing else: never the request, the
// response body, the prompt or the key.
class GlmRequestError : public core::Failure {
public:
    GlmRequestError(std::string profile, std::optional<int> http_status, std::optional<long long> business_code,
        std::string reason = "request_failed");

    std::string const& profile() const { return m_profile; }
    std::optional<int> http_status() const { return m_http_status; }
    std::optional<long long> business_code() const { return m_business_code; }
    std::string const& reason() const { return m_reason; }

private:
    std::string m_profile;
    std::optional<int> m_http_status;
    std::optional<long long> m_business_code;
    std::string m_reason;
};

// "GLM request failed; profile=...; reason=...[; http_status=...][; business_code=...]"
std::string glm_request_error_message(std::string const& profile, std::optional<int> http_status,
    std::optional<long long> business_code, std::string const& reason);

// The runtime is closing or closed: new requests and retries are refused.
class GlmRuntimeClosedError : public core::Failure {
public:
    GlmRuntimeClosedError()
        : core::Failure("GlmRuntimeClosedError", "", "", "GLM runtime is closing")
    {
    }
};

// A limiter was closed while a caller waited for, or asked for, a slot.
class LimiterClosedError : public core::Failure {
public:
    LimiterClosedError()
        : core::Failure("LimiterClosedError", "", "", "concurrency limiter is closed")
    {
    }
};

// A wrong argument type at a check (a boolean where an integer is required).
class GlmArgumentTypeError : public core::Failure {
public:
    explicit GlmArgumentTypeError(std::string text)
        : core::Failure("TypeError", "", "", std::move(text))
    {
    }
};

// A wrong argument value at a check (a timeout above 600 s, a ceiling of 0).
class GlmArgumentValueError : public core::Failure {
public:
    explicit GlmArgumentValueError(std::string text)
        : core::Failure("ValueError", "", "", std::move(text))
    {
    }
};

}
