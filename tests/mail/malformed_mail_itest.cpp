// Malformed invoice mail served by a real Dovecot and harvested as the product does:
// every PDF reaches the staging folder byte for byte, every body is read, and a
// message without any structure is harvested instead of failing the run.

#include "core/atomic_file.h"
#include "mail/email_fetcher.h"
#include "tests/mail/malformed_mail_fixtures.h"
#include "tests/support/dovecot_fixture.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;
using core::Json;
using test_support::malformed_mail::malformed_invoice_mails;

// Reads a file of one JSON object per line into a map from email_id to terminal_status. A later
// line for the same message replaces an earlier one. A file that cannot be opened gives an empty
// map, which the caller's size check then reports.
std::map<std::string, std::string> terminal_statuses(std::filesystem::path const& path)
{
    std::map<std::string, std::string> statuses;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json diagnostic = core::parse_json(line);
        // Lines with an event key are skipped even if they carry a status, so they cannot
        // overwrite the entry of a message.
        if (diagnostic.contains("terminal_status") && !diagnostic.contains("event"))
            statuses[diagnostic["email_id"].get<std::string>()] = diagnostic["terminal_status"];
    }
    return statuses;
}

TEST(HarvestDovecot, MalformedInvoiceMailLosesNothing)
{
    std::string pdf = fx::einvoice_pdf("24310000000000004321", "上海示例餐饮有限公司", "258.00");
    auto mails = malformed_invoice_mails(pdf);
    // 02:00 UTC on 4 March is 10:00 at +0800, the same instant as the Date header that
    // message_head writes.
    auto date = date::sys_days { date::year { 2024 } / 3 / 4 } + std::chrono::hours(2);

    test_support::DovecotFixture dovecot;
    // The order of adding matters: the checks below expect message i of this list under UID i + 1.
    for (auto const& mail : mails)
        dovecot.add_message(mail.raw, date);
    // No header block at all, and a first line folded onto nothing before plain text.
    dovecot.add_message("您好，这封邮件没有任何邮件头。\r\n第二行。\r\n", date);
    dovecot.add_message(" folded onto nothing\r\n只有正文。\r\n", date);
    dovecot.start();

    test_support::TempDir dir;
    EmailFetcherConfig config;
    config.email_address = dovecot.user();
    config.auth_code = dovecot.password();
    config.imap_host = dovecot.host_name();
    config.imap_port = dovecot.port();
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring";
    config.connection_options.ca_file = dovecot.ca_file().string();
    // The address is given apart from imap_host, which keeps the fixture's own host name.
    config.connection_options.connect_address = "127.0.0.1";
    EmailFetcher fetcher(config);
    ASSERT_TRUE(fetcher.connect()) << dovecot.log_text();
    std::vector<std::string> uids = fetcher.fetch_emails_by_date(std::string("2024-03-01"), std::string("2024-04-01"));
    // The 2 stands for the messages without structure: ten malformed invoices make twelve UIDs,
    // and those two are 11 and 12.
    ASSERT_EQ(uids.size(), mails.size() + 2);
    // Nothing stays unresolved: extract_attachments would throw.
    std::vector<Json> records = to_json(fetcher.extract_attachments(uids));
    fetcher.disconnect();

    // Keyed by UID so that the checks do not depend on the order of the records.
    std::map<std::string, Json> by_uid;
    for (Json const& record : records)
        by_uid.emplace(record["email_id"].get<std::string>(), record);
    for (size_t i = 0; i < mails.size(); ++i) {
        std::string uid = std::to_string(i + 1);
        // Must come before the lookup, because operator[] on the map would insert a null record
        // for a missing UID.
        ASSERT_EQ(by_uid.count(uid), 1u) << mails[i].form;
        Json const& record = by_uid[uid];
        EXPECT_EQ(record["original_filename"], mails[i].filename) << mails[i].form;
        EXPECT_EQ(record["candidate_action"], "main_chain") << mails[i].form;
        std::string staged = core::read_file(record["filepath"].get<std::string>());
        // Sizes are compared first, since a lost last base64 group shows up as a plain number
        // here. The contents follow as a bare true or false, which keeps PDF bytes out of the
        // failure output.
        EXPECT_EQ(staged.size(), mails[i].pdf.size()) << mails[i].form;
        EXPECT_TRUE(staged == mails[i].pdf) << mails[i].form;
        // The body's words ("发票", "报销") were read: tier 3, not 4.
        EXPECT_EQ(record["tier"], 3) << mails[i].form;
    }

    std::map<std::string, std::string> statuses
        = terminal_statuses(dir / "monitoring" / "extract_attachments_diagnostics.jsonl");
    // Messages without an attachment leave a status too, so the count matches the UIDs and not the
    // records.
    ASSERT_EQ(statuses.size(), mails.size() + 2);
    for (size_t i = 0; i < mails.size(); ++i)
        EXPECT_EQ(statuses[std::to_string(i + 1)], "entered_main_chain") << mails[i].form;
    // The last two UIDs belong to the messages added after the list. They must end with a status
    // of their own instead of stopping the run.
    EXPECT_EQ(statuses[std::to_string(mails.size() + 1)], "no_attachment_parts_detected");
    EXPECT_EQ(statuses[std::to_string(mails.size() + 2)], "no_attachment_parts_detected");
}

}
}
