// The run's mail session: connect, the ID command, the date scan, logout and the
// diagnostics, against Dovecot and the scripted server.

#include "core/logging.h"
#include "mail/email_fetcher.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/scripted_imap_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

using namespace tallywick;
using namespace tallywick::mail;
using namespace std::chrono_literals;
using test_support::ScriptedImapServer;
using Reply = ScriptedImapServer::Reply;
using Command = ScriptedImapServer::Command;

namespace {

// Collects the process log for the test's duration.
class LogCapture {
public:
    // The sink is process-wide and holds a raw pointer to this object. The tests declare the
    // capture before the fetcher: locals die in reverse order, so a line logged while the fetcher
    // is destroyed still finds it alive.
    LogCapture()
    {
        core::set_log_sink([this](core::LogLevel, std::string const& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    // Detaches the sink while the mutex and the lines still exist; members are destroyed only
    // after this body has run.
    ~LogCapture() { core::set_log_sink({}); }
    std::string text() const
    {
        std::lock_guard lock(m_mutex);
        std::string out;
        for (auto const& line : m_lines)
            out += line + "\n";
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Per-test surroundings of a fetcher: its folders and the progress texts it reports. It must
// outlive the fetcher, since the progress callback points back into it.
struct Session {
    test_support::TempDir dir;
    std::vector<std::string> progress;

    // The host is the name the certificate is checked against, while connect_address sends the
    // traffic to loopback. A test can therefore use a made-up name without DNS, or a wrong one and
    // still reach the server.
    EmailFetcherConfig config(std::string address, std::string code, std::string host, uint16_t port,
        std::filesystem::path const& ca)
    {
        EmailFetcherConfig c;
        c.email_address = std::move(address);
        c.auth_code = std::move(code);
        c.imap_host = std::move(host);
        c.imap_port = port;
        c.staging_dir = dir / "staging";
        c.monitoring_dir = dir / "monitoring";
        c.progress = [this](std::string const& text) { progress.push_back(text); };
        c.connection_options.ca_file = ca.string();
        c.connection_options.connect_address = "127.0.0.1";
        return c;
    }

    std::vector<core::Json> events(std::string_view file) const
    {
        std::vector<core::Json> out;
        std::ifstream in(dir / "monitoring" / std::string(file));
        std::string line;
        while (std::getline(in, line))
            out.push_back(core::parse_json(line));
        return out;
    }
};

// Gives the UTC time a message is stored with. The headers are in +0800, so hour 14 on 31 March
// matches 22:00 that day.
date::sys_seconds utc(int y, unsigned m, unsigned d, int hour)
{
    return date::sys_days { date::year { y } / m / d } + std::chrono::hours(hour);
}

std::string message(std::string const& date_header, std::string const& subject)
{
    return "Date: " + date_header + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

}

TEST(EmailFetcherDovecot, ConnectsScansAndLogsOut)
{
    test_support::DovecotFixture dovecot;
    // UIDs follow the order of adding, 1 to 4. Header and stored time fall on the same +0800 day
    // in each message, so the expected UIDs hold whichever of the two the filter reads.
    dovecot.add_message(message("Sun, 31 Mar 2024 22:00:00 +0800", "before"), utc(2024, 3, 31, 14));
    dovecot.add_message(message("Mon, 1 Apr 2024 08:00:00 +0800", "first day"), utc(2024, 4, 1, 0));
    dovecot.add_message(message("Tue, 2 Apr 2024 23:59:00 +0800", "last day"), utc(2024, 4, 2, 15));
    // 16:00 UTC on 2 April is already midnight of 3 April at +0800. A filter working on UTC days
    // would keep this message in a range that ends before 3 April.
    dovecot.add_message(message("Wed, 3 Apr 2024 00:00:00 +0800", "after"), utc(2024, 4, 2, 16));
    dovecot.start();

    LogCapture log;
    Session session;
    EmailFetcher fetcher(session.config(dovecot.user(), dovecot.password(), dovecot.host_name(), dovecot.port(), dovecot.ca_file()));
    ASSERT_TRUE(fetcher.connect()) << log.text() << dovecot.log_text();
    EXPECT_EQ(fetcher.last_connect_failure(), ConnectFailure::None);

    // The start day is included, the end day is not, and no end means open-ended. The rows cover
    // three forms of a bound: text, calendar date and local time. The 23:00 bound counts as its
    // whole day, 2 April.
    struct Range {
        DateBound since;
        std::optional<DateBound> before;
        std::vector<std::string> uids;
    } const ranges[] = {
        { std::string("2024-04-01"), std::string("2024-04-03"), { "2", "3" } },
        { date::year { 2024 } / 4 / 2, date::year { 2024 } / 4 / 3, { "3" } },
        { date::local_days { date::year { 2024 } / 4 / 2 } + 23h, std::nullopt, { "3", "4" } },
        { std::string("2024-03-01"), std::nullopt, { "1", "2", "3", "4" } },
    };
    for (auto const& range : ranges)
        EXPECT_EQ(fetcher.fetch_emails_by_date(range.since, range.before), range.uids);
    // The form is right but the day does not exist. The throw comes before an event is written, so
    // four scans, not five, are counted below.
    EXPECT_THROW(fetcher.fetch_emails_by_date(std::string("2024-02-30")), core::InvalidArgument);

    // Both texts belong to the first range, which keeps UIDs 2 and 3; later scans may add their
    // own, hence the open count.
    ASSERT_GE(session.progress.size(), 2u);
    EXPECT_EQ(session.progress[0], "正在读取邮箱 UID 并进行本地日期过滤。");
    EXPECT_EQ(session.progress[1], "本地日期过滤完成，最终保留 2 封邮件。");
    auto events = session.events(EmailFetcher::SCAN_DIAGNOSTICS_FILE);
    ASSERT_EQ(events.size(), 4u);
    // Were the keys sorted, "event" would come first, so this checks both that the line starts
    // with the time and that parsing keeps its order.
    EXPECT_EQ(events[0].begin().key(), "ts");
    EXPECT_EQ(events[0]["event"], "imap_scan_complete");
    EXPECT_EQ(events[0]["searched"], 4);
    EXPECT_EQ(events[0]["retained"], 2);

    // The same session serves the harvest through a fresh scanner.
    auto scanner = fetcher.make_scanner();
    auto batch = scanner.iter_message_batches({ "2" }).next();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->messages.size(), 1u);
    EXPECT_NE(batch->messages[0].second.find("Subject: first day"), std::string::npos);

    // The second call must do nothing and not throw, so cleanup code can call it without knowing
    // the state.
    fetcher.disconnect();
    fetcher.disconnect();
    EXPECT_NE(fetcher.connection(), nullptr); // the object stays, closed
    EXPECT_FALSE(fetcher.is_connected());
    EXPECT_TRUE(fetcher.fetch_emails_by_date(std::string("2024-04-01")).empty());

    std::string text = log.text();
    EXPECT_NE(text.find("Connecting to IMAP server: imap.test.local:" + std::to_string(dovecot.port())), std::string::npos) << text;
    EXPECT_NE(text.find("Successfully connected and logged in."), std::string::npos);
    EXPECT_NE(text.find("Local UID date filter retained 2 emails."), std::string::npos);
    EXPECT_NE(text.find("Logged out from IMAP server."), std::string::npos);
    EXPECT_EQ(text.find(dovecot.password()), std::string::npos);
}

TEST(EmailFetcherDovecot, AWrongCodeOrAnUntrustedServerAnswersFalse)
{
    test_support::DovecotFixture dovecot;
    dovecot.start();
    test_support::TempDir other;
    // Same host name but a different CA, so in the second case trust is the only thing that can
    // fail.
    auto stranger = test_support::make_test_tls_identity(other / "tls", dovecot.host_name());

    // LoginRejected is for a server that answered LOGIN with a refusal. A failed handshake is
    // Unreachable, because the code was not judged at all.
    struct Case {
        char const* label;
        std::string code;
        std::filesystem::path ca;
        std::string host;
        ConnectFailure failure;
        char const* logged;
    } const cases[] = {
        { "wrong code", "wrong-code-5678", dovecot.ca_file(), dovecot.host_name(), ConnectFailure::LoginRejected,
            "Failed to connect or log in: LOGIN rejected by the server (NO AUTHENTICATIONFAILED)" },
        { "untrusted certificate", dovecot.password(), stranger.ca_cert, dovecot.host_name(), ConnectFailure::Unreachable,
            "Failed to connect or log in: TLS handshake failed" },
        { "name not on the certificate", dovecot.password(), dovecot.ca_file(), "imap.elsewhere.test",
            ConnectFailure::Unreachable, "hostname mismatch" },
    };
    for (auto const& c : cases) {
        LogCapture log;
        Session session;
        EmailFetcher fetcher(session.config(dovecot.user(), c.code, c.host, dovecot.port(), c.ca));
        EXPECT_FALSE(fetcher.connect()) << c.label;
        EXPECT_EQ(fetcher.last_connect_failure(), c.failure) << c.label;
        fetcher.disconnect();
        std::string text = log.text();
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.label << "\n" << text;
        EXPECT_EQ(text.find(c.code), std::string::npos) << c.label;
        // Catches a raw command line with quoted arguments. The expected "LOGIN rejected" message
        // does not match, as no quote follows its space.
        EXPECT_EQ(text.find("LOGIN \""), std::string::npos) << c.label;
    }
}

TEST(EmailFetcherScripted, TheIdCommandFollowsTheAddressChannel)
{
    // Every row connects to a configured host, so the number of ID commands can depend only on the
    // domain of the address.
    struct Case {
        char const* address;
        char const* id_status; // how the server answers ID
        size_t id_commands;
    } const cases[] = {
        { "someone@163.com", "OK", 1 },
        { "Someone@163.COM", "NO", 1 }, // an error answer does not fail the connection
        { "someone@qq.com", "OK", 0 },
        { "someone@corp.example", "OK", 0 }, // a configured host, no ID
    };
    for (auto const& c : cases) {
        ScriptedImapServer server;
        std::string status = c.id_status;
        server.on("ID", [status](Command const& cmd) { return Reply { ScriptedImapServer::tagged(cmd, status, "id") }; });
        server.start();
        Session session;
        EmailFetcher fetcher(session.config(c.address, "code", server.host_name(), server.port(), server.ca_file()));
        EXPECT_TRUE(fetcher.connect()) << c.address;
        EXPECT_TRUE(fetcher.is_connected()) << c.address;
        auto ids = server.received("ID");
        ASSERT_EQ(ids.size(), c.id_commands) << c.address;
        auto all = server.received();
        if (c.id_commands) {
            EXPECT_EQ(ids[0].arguments, "(\"name\" \"Tallywick\" \"version\" \"1.0\")");
            ASSERT_GE(all.size(), 2u);
            EXPECT_EQ(all[0].name, "LOGIN");
            EXPECT_EQ(all[1].name, "ID");
        }
        fetcher.disconnect();
        EXPECT_EQ(server.received("LOGOUT").size(), 1u) << c.address;
    }
}

TEST(EmailFetcherScripted, BadBoundsFailBeforeTheMailboxIsSelected)
{
    ScriptedImapServer server;
    server.start();
    Session session;
    EmailFetcher fetcher(session.config("a@qq.com", "code", server.host_name(), server.port(), server.ca_file()));
    ASSERT_TRUE(fetcher.connect());
    // The first pair fails on the start bound. The second has a valid start, so it shows that the
    // end bound is checked before the mailbox is opened too.
    for (auto const& [since, before] : std::vector<std::pair<std::string, std::optional<std::string>>> {
             { "2024-02-30", std::nullopt }, { "2024-02-01", "2024/03/01" } }) {
        std::optional<DateBound> end;
        if (before)
            end = *before;
        EXPECT_THROW(fetcher.fetch_emails_by_date(since, end), core::InvalidArgument) << since;
    }
    EXPECT_TRUE(session.progress.empty());
    // Since the end day is excluded, equal bounds describe no day; that is an error, not an empty
    // result.
    EXPECT_THROW(fetcher.fetch_emails_by_date(std::string("2024-03-01"), DateBound { std::string("2024-03-01") }),
        core::InvalidArgument);
    EXPECT_TRUE(server.received("EXAMINE").empty());
}

TEST(EmailFetcherScripted, AStalledLoginAnswersFalseAndTheFinalizerStillReturns)
{
    ScriptedImapServer server;
    // The server takes LOGIN and sends nothing back, so the read timeout has to end connect().
    // With no verdict on the code, the result is Unreachable and not LoginRejected.
    server.on("LOGIN", [](Command const&) { return Reply { "", Reply::After::Stall }; });
    server.start();
    Session session;
    auto config = session.config("a@qq.com", "code", server.host_name(), server.port(), server.ca_file());
    // Short limits keep the test quick: one bounds the wait for the LOGIN answer, the other the
    // logout in disconnect().
    config.connection_options.read_timeout = 200ms;
    config.connection_options.logout_timeout = 200ms;
    LogCapture log;
    EmailFetcher fetcher(config);
    EXPECT_FALSE(fetcher.connect());
    EXPECT_EQ(fetcher.last_connect_failure(), ConnectFailure::Unreachable);
    fetcher.disconnect();
    EXPECT_NE(log.text().find("Failed to connect or log in: timed out waiting for the IMAP server"), std::string::npos)
        << log.text();
}
