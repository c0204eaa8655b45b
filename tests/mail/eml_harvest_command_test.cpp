// The torture script's driver: one message file harvested as the mailbox harvests it.

#include "mail/eml_harvest_command.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "tests/mail/malformed_mail_fixtures.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;

TEST(HarvestEmlCommand, StagesTheFileAndPrintsWhatWasHarvested)
{
    test_support::TempDir dir;
    std::string pdf = fx::einvoice_pdf("24310000000000005678", "上海示例餐饮有限公司", "12.00");
    auto mails = test_support::malformed_mail::malformed_invoice_mails(pdf);
    core::write_file_atomic(dir / "in.eml", mails[0].raw);

    std::ostringstream out, err;
    // The output folder comes first, then the message file; staging and monitoring are created
    // below the output folder.
    std::vector<std::string> args { (dir / "out").string(), (dir / "in.eml").string() };
    ASSERT_EQ(harvest_eml_command(args, out, err), 0) << err.str();
    core::Json line = core::parse_json(out.str());
    EXPECT_EQ(line["resolved"], true);
    EXPECT_EQ(line["terminal_status"], "entered_main_chain");
    ASSERT_EQ(line["attachments"].size(), 1u);
    EXPECT_EQ(line["attachments"][0]["filename"], "unpadded.pdf");
    ASSERT_EQ(line["records"].size(), 1u);
    std::filesystem::path staged = line["records"][0]["filepath"].get<std::string>();
    // The staged file lies one folder below staging, hence two steps up.
    EXPECT_EQ(staged.parent_path().parent_path(), dir / "out" / "staging");
    // Compared inside EXPECT_TRUE so that a mismatch does not print the PDF bytes.
    EXPECT_TRUE(core::read_file(staged) == mails[0].pdf);
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "monitoring" / "extract_attachments_diagnostics.jsonl"));

    // Exit status 1 means the message could not be read, 2 that the arguments are wrong. Both
    // failing runs share this output stream, which must stay empty: a caller parsing it as JSON
    // gets a line only on success, and the reason goes to the error stream.
    std::ostringstream none;
    std::vector<std::string> missing { (dir / "out2").string(), (dir / "missing.eml").string() };
    EXPECT_EQ(harvest_eml_command(missing, none, err), 1);
    EXPECT_NE(err.str().find("cannot read"), std::string::npos);
    EXPECT_EQ(harvest_eml_command(std::vector<std::string> { "only-one" }, none, err), 2);
    EXPECT_TRUE(none.str().empty());
}

}
}
