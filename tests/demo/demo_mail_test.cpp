// The demo mail folder as the program ships it: every message is listed in the demo
// range, harvested by the mailbox harvester, and every harvested document is read by
// the local parsers, so a run without network or API key files them all.

#include "demo/demo_mail.h"

#include "extract/local_extraction_probe.h"
#include "mail/local_mail_folder.h"
#include "mail/mailbox_scanner.h"
#include "mail/message_harvester.h"
#include "core/atomic_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

namespace tallywick::demo {
namespace {

namespace fs = std::filesystem;

TEST(DemoMail, TheBuiltFolderHoldsTheDemoMessages)
{
    fs::path built = fs::path(TW_BINARY_DIR) / "bin" / std::string(DEMO_MAIL_FOLDER_NAME);
    std::vector<std::string> names;
    for (auto const& message : demo_messages()) {
        names.push_back(message.file_name);
        ASSERT_TRUE(fs::is_regular_file(built / message.file_name)) << message.file_name;
    }
    EXPECT_EQ(names.size(), 6u);
}

TEST(DemoMail, EveryDemoDocumentIsHarvestedAndReadLocally)
{
    test_support::TempDir dir;
    write_demo_mail_folder(dir / "demo");
    mail::LocalMailFolderConfig config;
    config.path = dir / "demo";
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring";
    mail::LocalMailFolder folder(config);
    ASSERT_TRUE(folder.connect());
    auto ids = folder.fetch_emails_by_date(std::string(DEMO_FIRST_DAY), mail::DateBound { std::string("2025-10-01") });
    ASSERT_EQ(ids.size(), 6u);
    // Nothing of the demo lies outside its range.
    EXPECT_TRUE(folder.fetch_emails_by_date(std::string("2025-08-01"), mail::DateBound { std::string(DEMO_FIRST_DAY) }).empty());

    mail::HarvestOptions options;
    options.batch_pause = std::chrono::milliseconds(0);
    auto records = folder.extract_attachments(ids, options);

    // (type, amount) of every harvested document as the local parsers read it.
    std::multimap<std::string, std::string> read;
    for (auto const& record : records) {
        ASSERT_FALSE(record.is_url) << record.filepath;
        auto probe = extract::probe_local_only(record.filepath, extract::ProbeContext { record.to_json(), "" });
        ASSERT_EQ(extract::probe_status_text(probe.status), "resolved") << record.filepath;
        read.emplace((*probe.result)["Type"].get<std::string>(), (*probe.result)["Amount"].get<std::string>());
    }
    std::multimap<std::string, std::string> expected {
        { "餐饮", "88.00" }, { "餐饮", "120.00" }, { "餐饮", "66.00" }, { "餐饮", "168.00" },
        { "打车", "35.50" }, { "打车", "35.50" }, { "住宿发票", "1288.00" }, { "住宿水单", "1288.00" },
    };
    EXPECT_EQ(read, expected);

    // The GBK subject is read as its text.
    std::string diagnostics = core::read_file(dir / "monitoring" / std::string(mail::EXTRACT_DIAGNOSTICS_FILE));
    EXPECT_NE(diagnostics.find("电子发票：会议餐费"), std::string::npos);
}

}
}
