/*
 * Turns each stage failure into the four strings a core::Failure carries: type name, reason code,
 * user message and text. The last constructor argument is the diagnostic text; the first three
 * stay fixed per type.
 */
#include "app/stage_failures.h"

#include "mail/email_channels.h"

namespace tallywick::app {

ImapLoginError::ImapLoginError(std::string text)
    : ImapLoginError("ImapLoginError", std::string(USER_MESSAGE), std::move(text))
{
}

// A subclass chooses its name and user message, but not the reason code.
ImapLoginError::ImapLoginError(std::string type_name, std::string user_message, std::string text)
    : core::Failure(std::move(type_name), std::string(REASON_CODE), std::move(user_message), std::move(text))
{
}

// Handlers for ImapLoginError also catch this one, so a more specific handler must come first.
ImapServerRequiredError::ImapServerRequiredError()
    : ImapLoginError("ImapServerRequiredError", std::string(mail::IMAP_HOST_REQUIRED_MESSAGE),
          "no IMAP server is known for the address's domain and none is configured")
{
}

RemoteAuthError::RemoteAuthError(std::string text)
    : core::Failure("RemoteAuthError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

QuotaExhaustedError::QuotaExhaustedError(std::string text)
    : core::Failure("QuotaExhaustedError", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

ProcessingLoopFailure::ProcessingLoopFailure(std::string text)
    : core::Failure("ProcessingLoopFailure", std::string(REASON_CODE), std::string(USER_MESSAGE), std::move(text))
{
}

}
