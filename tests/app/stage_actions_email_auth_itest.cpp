// The mailbox authorisation test of the settings page against a real Dovecot, and the
// scripted server for a server that never answers.

#include "app/app_api.h"
#include "app/build_identity.h"
#include "app/email_auth_check.h"
#include "app/run_context.h"
#include "app/user_settings_store.h"
#include "mail/email_channels.h"
#include "platform/secret_store.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/secret_service_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tallywick::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test_support::DovecotFixture;
using test_support::ScriptedImapServer;
using test_support::TempDir;

// Checks mailbox authorisation at two levels: check_email_auth called directly with connection
// options, and test_email_auth called on the API object with just an address and a code. The
// direct calls run against a Dovecot fixture, where the cases vary the inputs of a login that
// verifies, and against a scripted server that stalls on LOGIN. The API calls take their server
// from the saved settings, so what they expect depends on the saves made between them and the
// order must stay. The tests that need Dovecot are skipped where it is not installed.
TEST(EmailAuthCheck, AnswersFromARealServer)
{
    if (!DovecotFixture::available())
        GTEST_SKIP() << "dovecot is not installed";
    DovecotFixture dovecot;
    dovecot.start();

    mail::ImapClientOptions trusted;
    trusted.ca_file = dovecot.ca_file().string();
    trusted.connect_address = "127.0.0.1";
    // No CA file is set here, so the fixture's certificate has nothing to chain to and even the
    // right code must end in Failed.
    mail::ImapClientOptions untrusted;
    untrusted.connect_address = "127.0.0.1";
    // The options equal the trusted ones; the mismatch comes from the host given in the case,
    // while connect_address still leads to the fixture.
    mail::ImapClientOptions wrong_name = trusted;

    struct Case {
        char const* name;
        std::string address;
        std::string code;
        std::string host;
        mail::ImapClientOptions options;
        EmailAuthResult expected;
    };
    // Failed stands for a refused code and a refused certificate alike, while ServerRequired is
    // kept for a domain without a known server and an empty host. The code with a line break
    // would, if sent raw, end the LOGIN line and begin a second command, so it has to fail as
    // well.
    Case const cases[] = {
        { "right code", dovecot.user(), dovecot.password(), dovecot.host_name(), trusted, EmailAuthResult::Verified },
        { "wrong code", dovecot.user(), "not-the-code", dovecot.host_name(), trusted, EmailAuthResult::Failed },
        { "code that cannot be quoted", dovecot.user(), "code\r\nA2 LOGOUT", dovecot.host_name(), trusted,
            EmailAuthResult::Failed },
        { "server not trusted", dovecot.user(), dovecot.password(), dovecot.host_name(), untrusted,
            EmailAuthResult::Failed },
        // The certificate does not name this host: refused although the CA is right.
        { "host name mismatch", dovecot.user(), dovecot.password(), "other.test.local", wrong_name,
            EmailAuthResult::Failed },
        { "no server for the domain", "staff@corp.example", dovecot.password(), "", trusted,
            EmailAuthResult::ServerRequired },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_email_auth(c.address, c.code, c.host, dovecot.port(), c.options), c.expected)
            << dovecot.log_text();
    }
    // The verified test logged out cleanly (Dovecot may write that line a little later).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 s; on a timeout the loop just ends and the check below fails
    // with the log attached.
    while (dovecot.log_text().find("Logged out") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(dovecot.log_text().find("Logged out"), std::string::npos) << dovecot.log_text();
}

TEST(EmailAuthCheck, AServerThatNeverAnswersTheLoginFails)
{
    ScriptedImapServer server;
    // LOGIN gets no answer at all, so the client's own timeout has to end the wait.
    server.on("LOGIN", [](ScriptedImapServer::Command const&) {
        return ScriptedImapServer::Reply { "", ScriptedImapServer::Reply::After::Stall };
    });
    server.start();
    mail::ImapClientOptions options;
    options.ca_file = server.ca_file().string();
    options.connect_address = "127.0.0.1";
    // With 300 ms for the answer and for the logout, the stalled server costs the test well under
    // the time of default waits.
    options.read_timeout = std::chrono::milliseconds(300);
    options.logout_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(check_email_auth("tester@qq.com", "code", server.host_name(), server.port(), options),
        EmailAuthResult::Failed);
    // A single LOGIN shows that a timeout does not make the client send the code again.
    EXPECT_EQ(server.received("LOGIN").size(), 1u);
}

// The frontend method as the page calls it: the server comes from the settings and the
// trust anchors from the system store, which SSL_CERT_FILE points at the fixture's CA.
TEST(EmailAuthCheck, TheFrontendMethodUsesTheServerSetting)
{
    if (!DovecotFixture::available())
        GTEST_SKIP() << "dovecot is not installed";
    DovecotFixture dovecot;
    dovecot.start();
    // test_email_auth has no parameter for a CA file, so trust in the fixture has to come through
    // the environment and be in place before the first connection.
    test_support::ScopedEnvironmentVariable trust("SSL_CERT_FILE", dovecot.ca_file().string());
    test_support::shared_secret_service_session();
    set_explicit_run_context_path("");

    TempDir root;
    InvoiceAppAPI::Options o;
    o.settings_store = std::make_shared<UserSettingsStore>(root / "user_settings.json", std::vector<fs::path> {},
        platform::system_secret_store());
    o.runtime_data_dir = root / "data";
    o.packaged_diagnostics_dir = root / "packaged";
    o.default_save_path = root / "out";
    o.packaged = false;
    o.build_identity = default_build_identity();
    InvoiceAppAPI api(std::move(o));

    auto answer = [](bool success, std::string message) {
        return Json { { "success", success }, { "message", std::move(message) } };
    };
    std::string const failed = "邮箱授权验证失败，请检查授权码、IMAP 设置或网络";

    // No server is saved yet, and still the answer asks for the address and code: blank input is
    // turned down before the server setting matters.
    EXPECT_EQ(api.test_email_auth("", "code"), answer(false, "请先填写邮箱地址和授权码"));
    EXPECT_EQ(api.test_email_auth(dovecot.user(), ""), answer(false, "请先填写邮箱地址和授权码"));
    // An unknown domain and no server setting: the code goes nowhere.
    EXPECT_EQ(api.test_email_auth("staff@corp.example", "code"),
        answer(false, std::string(mail::IMAP_HOST_REQUIRED_MESSAGE)));

    // The certificate names 127.0.0.1 as well, so the setting can be the address.
    ASSERT_EQ(api.save_user_settings(Json { { "imap_host", "127.0.0.1" }, { "imap_port", dovecot.port() } })
                  .value("success", false),
        true);
    EXPECT_EQ(api.test_email_auth(dovecot.user(), dovecot.password()), answer(true, "邮箱授权验证成功"));
    EXPECT_EQ(api.test_email_auth(dovecot.user(), "wrong-code"), answer(false, failed));
    // The same address and code were answered with the host-required message above; the saved host
    // now stands in for the unknown domain, so the answer becomes the general failure.
    EXPECT_EQ(api.test_email_auth("staff@corp.example", "code"), answer(false, failed));

    // A port where nothing listens.
    ASSERT_EQ(api.save_user_settings(Json { { "imap_port", test_support::free_loopback_port() } })
                  .value("success", false),
        true);
    // These credentials verified a moment ago; the newly saved port is what changed, and a refused
    // connection gives the same message as a wrong code.
    EXPECT_EQ(api.test_email_auth(dovecot.user(), dovecot.password()), answer(false, failed));
}

}
}
