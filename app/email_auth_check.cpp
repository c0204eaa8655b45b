/*
 * Tries a mailbox login over IMAP and turns the outcome into the success flag and message that the
 * frontend shows. test_email_auth refuses blank input, loads the configured server, has
 * check_email_auth make the attempt, and passes the result to email_auth_answer. Nothing is kept
 * between calls, so each test builds its own client.
 */
#include "app/email_auth_check.h"

#include "app/app_api.h"
#include "app/stage_actions.h"
#include "app/user_settings_store.h"
#include "core/logging.h"
#include "mail/email_channels.h"

namespace tallywick::app {

EmailAuthResult check_email_auth(std::string_view email_address, std::string_view auth_code,
    std::string_view configured_host, int configured_port, mail::ImapClientOptions options)
{
    try {
        auto endpoint = mail::resolve_imap_endpoint(email_address, configured_host, configured_port);
        // Without an endpoint no client is built, and the user is told to set a server rather than
        // that the code was wrong.
        if (!endpoint)
            return EmailAuthResult::ServerRequired;
        mail::ImapClient client(endpoint->host, uint16_t(endpoint->port), std::move(options));
        client.open();
        auto reply = client.login(email_address, auth_code);
        if (!reply.ok()) {
            client.close();
            return EmailAuthResult::Failed;
        }
        // Verified needs an accepted login and a logout that did not throw; a std::exception from
        // either ends as Failed.
        client.logout();
        return EmailAuthResult::Verified;
    } catch (std::exception const& error) {
        // ImapError texts carry no credentials or server echoes.
        core::log_warning(std::string("Mailbox authorisation test failed: ") + error.what());
    }
    return EmailAuthResult::Failed;
}

core::Json email_auth_answer(EmailAuthResult result)
{
    core::Json out = core::Json::object();
    out["success"] = result == EmailAuthResult::Verified;
    switch (result) {
    case EmailAuthResult::Verified:
        out["message"] = std::string(EMAIL_AUTH_VERIFIED);
        break;
    case EmailAuthResult::ServerRequired:
        out["message"] = std::string(mail::IMAP_HOST_REQUIRED_MESSAGE);
        break;
    case EmailAuthResult::Failed:
        out["message"] = std::string(EMAIL_AUTH_FAILED);
        break;
    }
    return out;
}

core::Json InvoiceAppAPI::test_email_auth(std::string email_address, std::string auth_code)
{
    if (email_address.empty() || auth_code.empty()) {
        core::Json out = core::Json::object();
        out["success"] = false;
        out["message"] = std::string(EMAIL_AUTH_MISSING);
        return out;
    }
    ImapServerSetting server;
    try {
        // Unreadable settings give the ordinary failure answer, so these two exception types do
        // not reach the caller as a failed bridge call.
        server = imap_server_setting(settings_store().load());
    } catch (core::Failure const&) {
        return email_auth_answer(EmailAuthResult::Failed);
    } catch (std::filesystem::filesystem_error const&) {
        return email_auth_answer(EmailAuthResult::Failed);
    }
    return email_auth_answer(check_email_auth(email_address, auth_code, server.host, server.port));
}

}
