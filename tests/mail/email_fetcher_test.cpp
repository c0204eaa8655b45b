// The channel registry, the endpoint choice and what the fetcher does without a server.

#include "mail/email_channels.h"
#include "mail/email_fetcher.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tallywick;
using namespace tallywick::mail;

TEST(EmailChannels, ResolveByLowerCasedDomainWithQqAsDefault)
{
    struct Case {
        char const* address;
        char const* host;
        bool id_command;
        bool supported;
    } const cases[] = {
        { "someone@qq.com", "imap.qq.com", false, true },
        { "Someone@QQ.COM", "imap.qq.com", false, true },
        { "someone@163.com", "imap.163.com", true, true },
        { "a@b@163.Com", "imap.163.com", true, true },
        { "someone@example.com", "imap.qq.com", false, false },
        { "no-at-sign", "imap.qq.com", false, false },
        { "someone@sub.qq.com", "imap.qq.com", false, false },
        { "", "imap.qq.com", false, false },
    };
    for (auto const& c : cases) {
        auto const& channel = resolve_channel(c.address);
        EXPECT_EQ(channel.imap_host, c.host) << c.address;
        EXPECT_EQ(channel.imap_port, 993) << c.address;
        EXPECT_EQ(channel.requires_id_cmd, c.id_command) << c.address;
        EXPECT_EQ(is_supported_email(c.address), c.supported) << c.address;
    }
    EXPECT_EQ(supported_domains(), (std::vector<std::string> { "qq.com", "163.com" }));
    EXPECT_EQ(EMAIL_CHANNELS[0].display, "QQ 邮箱");
    EXPECT_EQ(EMAIL_CHANNELS[1].display, "163 邮箱");
}

TEST(EmailChannels, ConfiguredHostReplacesTheChannelAndOtherDomainsNeedOne)
{
    // A blank host counts as none, and the configured port is then ignored too: a blank host with
    // port 1993 gives the channel's 993. With a host set, blanks around it are trimmed, and port 0
    // or 70000, neither usable for TCP, becomes 993. The ID flag follows the address even when the
    // host is replaced.
    struct Case {
        char const* address;
        char const* configured_host;
        int configured_port;
        char const* host; // "<refused>" when there is no endpoint
        int port;
        bool id_command;
    } const cases[] = {
        { "a@qq.com", "", 993, "imap.qq.com", 993, false },
        { "a@qq.com", "  ", 1993, "imap.qq.com", 993, false },
        { "a@163.com", "mail.corp.example", 1993, "mail.corp.example", 1993, true },
        { "a@corp.example", " mail.corp.example ", 993, "mail.corp.example", 993, false },
        { "a@corp.example", "mail.corp.example", 0, "mail.corp.example", 993, false },
        { "a@corp.example", "mail.corp.example", 70000, "mail.corp.example", 993, false },
        // Another provider's code must never be sent to the QQ server.
        { "a@corp.example", "", 993, "<refused>", 0, false },
        { "no-at-sign", "", 993, "<refused>", 0, false },
    };
    for (auto const& c : cases) {
        auto endpoint = resolve_imap_endpoint(c.address, c.configured_host, c.configured_port);
        // The marker stands for an empty optional. It is compared as a string, since comparing two
        // char pointers would compare addresses; the continue keeps the dereferences below from
        // running.
        if (std::string(c.host) == "<refused>") {
            EXPECT_FALSE(endpoint) << c.address;
            continue;
        }
        ASSERT_TRUE(endpoint) << c.address;
        EXPECT_EQ(endpoint->host, c.host) << c.address;
        EXPECT_EQ(endpoint->port, c.port) << c.address;
        EXPECT_EQ(endpoint->requires_id_cmd, c.id_command) << c.address;
    }
}

TEST(EmailFetcher, DateBounds)
{
    EXPECT_EQ(date_bound_day(std::string("2024-02-29"), "since_date"), date::year { 2024 } / 2 / 29);
    EXPECT_EQ(date_bound_day(date::year { 2024 } / 3 / 1, "since_date"), date::year { 2024 } / 3 / 1);
    // Only the day of a local time counts, so 23:00 on 1 March gives 1 March.
    date::local_seconds evening = date::local_days { date::year { 2024 } / 3 / 1 } + std::chrono::hours(23);
    EXPECT_EQ(date_bound_day(evening, "before_date"), date::year { 2024 } / 3 / 1);
    // 2023 is no leap year, and the text form needs hyphens and two-digit months and days, so
    // 2024-2-1 and 20240201 are refused.
    for (std::string bad : { "2023-02-29", "2024-2-1", "20240201", "", "2024-02-30" }) {
        // Caught by hand because the message matters: it must begin with the name given as second
        // argument, which tells the reader which bound is wrong.
        try {
            date_bound_day(bad, "before_date");
            ADD_FAILURE() << bad;
        } catch (core::InvalidArgument const& error) {
            EXPECT_STREQ(error.what(), "before_date must be a date or YYYY-MM-DD string");
        }
    }
}

TEST(EmailFetcher, WithoutAServerNothingIsSentOrWritten)
{
    test_support::TempDir dir;
    std::vector<std::string> progress;
    EmailFetcherConfig config;
    config.email_address = "someone@corp.example";
    config.auth_code = "secret-code";
    config.staging_dir = dir / "nested" / "staging";
    // Records the text, then throws. connect() must absorb this, since a broken progress display
    // may not change its result.
    config.progress = [&](std::string const& text) {
        progress.push_back(text);
        throw std::runtime_error("a failing progress sink");
    };
    EmailFetcher fetcher(config);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "nested" / "staging"));
    EXPECT_TRUE(fetcher.staging_dir().is_absolute());

    // Before connect: an empty answer, no exception, not even for a bad bound.
    EXPECT_TRUE(fetcher.fetch_emails_by_date(std::string("2024-02-30")).empty());

    // Outside the registry and no configured host: refused without any traffic.
    EXPECT_FALSE(fetcher.connect());
    EXPECT_EQ(fetcher.last_connect_failure(), ConnectFailure::NoImapServer);
    // Null because no connection object was made; after a session that did connect, disconnect()
    // leaves the object in place.
    EXPECT_EQ(fetcher.connection(), nullptr);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], IMAP_HOST_REQUIRED_MESSAGE);
    fetcher.disconnect();

    // No monitoring folder: nothing is written anywhere.
    fetcher.append_event(EmailFetcher::SCAN_DIAGNOSTICS_FILE, { { "event", "x" } });
    // Collects regular files only, because the staging folders made by the constructor are
    // expected to be there.
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    EXPECT_TRUE(files.empty());
}

TEST(EmailFetcher, DiagnosticLinesStartWithTheLocalTime)
{
    test_support::TempDir dir;
    EmailFetcherConfig config;
    config.email_address = "someone@qq.com";
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring" / "deeper";
    EmailFetcher fetcher(config);
    // The caller's own ts must not win: "ignored" has 7 characters and would fail the length check
    // of 19 below.
    fetcher.append_event(EmailFetcher::SCAN_DIAGNOSTICS_FILE, { { "event", "imap_scan_complete" }, { "ts", "ignored" }, { "名称", "中文" } });
    fetcher.append_event(EmailFetcher::SCAN_DIAGNOSTICS_FILE, { { "event", "second" } });
    // The name is spelled out, which pins the value of SCAN_DIAGNOSTICS_FILE. Neither monitoring
    // folder existed before, so the fetcher had to create both.
    std::ifstream in(dir / "monitoring" / "deeper" / "mailbox_scan_diagnostics.jsonl");
    std::string first, second;
    ASSERT_TRUE(std::getline(in, first));
    ASSERT_TRUE(std::getline(in, second));
    auto line = core::parse_json(first);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line.begin().key(), "ts");
    std::string ts = line["ts"];
    // 19 characters is the length of YYYY-MM-DD HH:MM:SS; the positions checked are the first
    // hyphen, the blank and the first colon.
    EXPECT_EQ(ts.size(), 19u);
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], ' ');
    EXPECT_EQ(ts[13], ':');
    EXPECT_EQ(line["event"], "imap_scan_complete");
    // Checked on the raw text, as parsing would hide the difference between UTF-8 characters and
    // escaped ones. It also fixes the compact form with no blank after the colon.
    EXPECT_NE(first.find("\"名称\":\"中文\""), std::string::npos) << first;
    EXPECT_EQ(core::parse_json(second)["event"], "second");
}
