// core/: the few things every subsystem shares and nothing else: values (exact
// decimal, JSON members, Python-style text), the typed failure base, hashing, time
// formatting and business days, Unicode and regular expressions, atomic files,
// logging and named threads. It depends on no other subsystem.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tallywick::core {

// Base of every failure the application raises on purpose. A failure with a reason
// code is "typed": its code and Chinese user message may be shown to the user. One
// without a code is an ordinary error whose text never reaches the frontend.
// The type name is a fixed name per class (never typeid), so fingerprints are stable.
class Failure : public std::exception {
public:
    Failure(std::string type_name, std::string reason_code, std::string user_message, std::string text);

    std::string const& type_name() const { return m_type_name; }
    std::string const& reason_code() const { return m_reason_code; }
    std::string const& user_message() const { return m_user_message; }
    std::string const& text() const { return m_text; }
    bool has_reason_code() const { return !m_reason_code.empty(); }
    bool has_user_message() const { return !m_user_message.empty(); }
    char const* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_type_name;
    std::string m_reason_code;
    std::string m_user_message;
    std::string m_text;
};

// An invalid argument from a caller (a programming error, never a run failure).
class InvalidArgument : public Failure {
public:
    explicit InvalidArgument(std::string text)
        : Failure("InvalidArgument", "", "", std::move(text))
    {
    }
};

// What is known of any caught exception, typed or not.
struct FailureInfo {
    std::string type_name;
    std::string message;
    std::string reason_code;  // empty when the failure carries none
    std::string user_message; // empty when the failure carries none
};

// Describes the exception; std exceptions get fixed type names ("RuntimeError",
// "InvalidArgument", "OutOfRange", "LogicError", "BadAlloc", "SystemError",
// "Exception"); anything else is "UnknownException" with an empty message.
FailureInfo describe_exception(std::exception_ptr const& error);

// Upper-cases, folds runs outside [A-Za-z0-9_] into one "_", strips "_" at the ends;
// an empty result gives the fallback.
std::string safe_reason_code(std::string_view text, std::string_view fallback = "RUN_FAILED");

// The same folding on the lower-cased name; empty (or absent) gives "callback".
std::string safe_name(std::string_view name);

// "PROCESSING_FAILED" and its message: how an untyped failure is shown.
inline constexpr std::string_view PROCESSING_FAILED = "PROCESSING_FAILED";
inline constexpr std::string_view PROCESSING_FAILED_MESSAGE
    = "处理过程中发生异常，请重试；如持续失败请查看诊断报告。";

}
