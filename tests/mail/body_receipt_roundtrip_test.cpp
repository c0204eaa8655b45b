// The receipt PDF this program renders from a mail body, read back by the local probe:
// each platform's body becomes a staged document the probe resolves with the fields
// the recogniser read, whatever the names look like, and the same receipt is the same
// bytes in every process.

#include "mail/body_receipt_layout.h"
#include "mail/body_receipt_pdf.h"
#include "mail/body_receipt_seam.h"
#include "mail/email_fetcher.h"
#include "mail/message_harvester.h"

#include "core/atomic_file.h"
#include "extract/email_body_receipt_parser.h"
#include "extract/embedded_pdf_text.h"
#include "extract/local_extraction_probe.h"
#include "extract/probe_document.h"
#include "tests/mail/body_receipt_samples.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;
using core::Json;
using receipt_samples::fields;

Json const RECEIPT_SOURCE { { "source_kind", "email_body_receipt" } };

std::filesystem::path write_pdf(test_support::TempDir const& dir, std::string const& name, std::string const& bytes)
{
    std::filesystem::path path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The probe's reading through both of its text readers: the light content-stream
// reader it uses first, and MuPDF's structured text it falls back to.
void expect_probe_reads(std::filesystem::path const& path, Json const& expected, Json const& source = RECEIPT_SOURCE)
{
    extract::ProbeContext context;
    context.source_record = source;
    extract::LocalExtractionProbe probe = extract::probe_local_only(path, context);
    ASSERT_EQ(probe.status, extract::ProbeStatus::Resolved) << probe.reason_code << " " << probe.detail;
    EXPECT_EQ(probe.engine, "local_email_body_receipt_pdf");
    EXPECT_EQ(probe.result.value_or(Json()), expected);

    extract::ProbeDocument structured(path, source, "", extract::read_embedded_pdf_text(path, 2, true));
    EXPECT_EQ(extract::try_extract_email_body_receipt_from_pdf_text(structured).value_or(Json()), expected)
        << structured.text();
}

TEST(BodyReceiptRoundTrip, EachPlatformsBodyBecomesAReceiptTheProbeResolves)
{
    test_support::TempDir dir;
    EmailBodyReceipts receipts;
    for (auto const& sample : receipt_samples::platform_samples()) {
        SCOPED_TRACE(sample.name);
        std::optional<BodyReceipt> receipt
            = receipts.render(BodyReceiptInput { "3141", sample.subject, sample.sender, sample.body, sample.date_header });
        ASSERT_TRUE(receipt.has_value());
        EXPECT_EQ(receipt->fields, sample.fields);
        EXPECT_EQ(receipt->file_name, "email_body_receipt_" + sample.fields["InvoiceNumber"].get<std::string>() + ".pdf");
        EXPECT_TRUE(receipt->pdf_bytes.starts_with("%PDF-"));
        expect_probe_reads(write_pdf(dir, receipt->file_name, receipt->pdf_bytes), sample.fields);
    }
    EXPECT_FALSE(receipts.render(BodyReceiptInput { "1", "你好", "friend@example.com",
                                     "周末一起吃饭吗？我订了餐厅，发票号码之类的事情以后再说，先确认时间地点吧。", "" })
                     .has_value());
}

// Names the probe must read back whole: one longer than a line at the normal size,
// full-width letters and punctuation, Latin with spaces removed, and ones so long
// their line is written at a fraction of the size.
TEST(BodyReceiptRoundTrip, LongFullWidthAndLatinNamesSurviveTheRoundTrip)
{
    std::string very_long = "中国";
    for (int i = 0; i < 12; ++i)
        very_long += "某某某某某某某某某某";
    very_long += "有限公司";
    struct Case {
        std::string name;
        std::string purchaser;
        std::string seller;
    };
    std::vector<Case> cases {
        { "long", "上海岚澈投资有限公司", "内蒙古自治区呼和浩特市赛罕区大学东街某某某某某某餐饮管理服务有限责任公司第一分公司" },
        { "full-width", "ＡＢＣ（中国）投资有限公司", "上海（浦东）Ｂ＆Ｂ酒店管理有限公司：第１店" },
        { "latin", "TallywickTestGmbH", "AppleDistributionInternationalLtd." },
        { "latin punctuation", "A&B-Co.,Ltd(Shanghai)", "O'Brien's_Coffee#1/2" },
        { "very long", very_long, "甲" },
        { "extreme", "乙", std::string(300, 'M') + very_long + very_long + very_long },
    };
    test_support::TempDir dir;
    std::string excerpt = "您好：\n" + std::string(200, 'x') + "\n发票号码: 11111111\n开票日期: 2001-01-01\n价税合计: 1.00";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Json record = fields("20250905", c.purchaser, c.seller, "1234.50", "25332000000123456789", "住宿发票");
        std::string bytes = render_email_body_receipt_pdf_bytes(record, excerpt, "7");
        expect_probe_reads(write_pdf(dir, "r.pdf", bytes), record);
    }
}

TEST(BodyReceiptRoundTrip, TheProbeTrustsOnlyItsOwnRenders)
{
    test_support::TempDir dir;
    auto sample = receipt_samples::platform_samples().front();
    std::filesystem::path path = write_pdf(dir, "email_body_receipt_1.pdf",
        render_email_body_receipt_pdf_bytes(sample.fields, sample.body, "9"));
    extract::ProbeContext stranger;
    stranger.source_record = Json { { "source_kind", "attachment" } };
    EXPECT_NE(extract::probe_local_only(path, stranger).engine, "local_email_body_receipt_pdf");
}

// A 500-line body: the excerpt keeps 120 lines over three pages, and the header the
// probe reads is on the first.
TEST(BodyReceiptRoundTrip, LongBodiesRenderOverSeveralPages)
{
    test_support::TempDir dir;
    std::string body;
    for (int i = 1; i <= 500; ++i)
        body += "第" + std::to_string(i) + "行 开票日期: 2001-01-01 价税合计: 9.99\n";
    auto sample = receipt_samples::platform_samples().front();
    std::filesystem::path path = write_pdf(dir, "r.pdf", render_email_body_receipt_pdf_bytes(sample.fields, body, "9"));
    extract::EmbeddedPdfText text = extract::read_embedded_pdf_text(path, 5);
    EXPECT_EQ(text.page_count, 3);
    std::string all = text.joined(5);
    EXPECT_NE(all.find("第120行"), std::string::npos);
    EXPECT_EQ(all.find("第121行"), std::string::npos);
    expect_probe_reads(path, sample.fields);
}

constexpr char TWIN_OUTPUT[] = "TW_BODY_RECEIPT_TWIN_OUTPUT";

std::string twin_render()
{
    auto sample = receipt_samples::platform_samples()[1];
    return render_email_body_receipt_pdf_bytes(sample.fields, sample.body, "20250908001");
}

// The same receipt rendered by another process, at another second, is the same bytes:
// nothing in the document depends on the time, the process or its addresses, and its
// ID follows from the content.
TEST(BodyReceiptPdf, SameReceiptSameBytesInAnotherProcess)
{
    if (char const* output = std::getenv(TWIN_OUTPUT)) {
        core::write_file_atomic(output, twin_render());
        return; // the twin's part ends here
    }
    test_support::TempDir dir;
    std::string out = (dir / "twin.pdf").string();
    std::string assignment = std::string(TWIN_OUTPUT) + "=" + out;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    env.push_back(assignment.data());
    env.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=BodyReceiptPdf.SameReceiptSameBytesInAnotherProcess";
    char* argv[] = { self.data(), filter.data(), nullptr };
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A second later, so a time stamp of seconds would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string here = twin_render();
    std::string there = core::read_file(out);
    EXPECT_EQ(here.size(), there.size());
    EXPECT_TRUE(here == there) << "the two renders differ";
    for (char const* stamp : { "CreationDate", "ModDate", "Producer" })
        EXPECT_EQ(here.find(stamp), std::string::npos) << stamp;
    EXPECT_NE(here.find("/ID"), std::string::npos);

    // Any change of content changes the bytes, the ID with them.
    auto sample = receipt_samples::platform_samples()[1];
    EXPECT_NE(render_email_body_receipt_pdf_bytes(sample.fields, sample.body, "20250908002"), here);
}

// Harvesting a real message: the receipt is staged as the message's first document
// (its attachment after it) and its source record makes the probe read it, with the
// recogniser's fields.
TEST(BodyReceiptRoundTrip, HarvestingStagesAReceiptTheProbeResolves)
{
    test_support::TempDir dir;
    EmailFetcherConfig config;
    config.email_address = "tester@qq.com";
    config.staging_dir = dir / "staging";
    config.monitoring_dir = dir / "monitoring";
    EmailFetcher fetcher(std::move(config));
    HarvestOptions options;
    options.batch_pause = std::chrono::milliseconds(0);
    ImapMessageSource source(fetcher.connection(), options.scanner, fetcher.diagnostics());
    MessageHarvester harvester(source, fetcher.diagnostics(), fetcher.staging_dir(), options);

    int uid = 500;
    for (auto const& sample : receipt_samples::platform_samples()) {
        SCOPED_TRACE(sample.name);
        std::string raw = fx::build_message(
            fx::MailHeaders { .from = fx::encoded_word_b("utf-8", sample.sender.substr(0, sample.sender.find(" <")))
                                  + sample.sender.substr(sample.sender.find(" <")),
                .subject = fx::encoded_word_b("utf-8", sample.subject),
                .date = sample.date_header },
            fx::multipart("mixed",
                { fx::multipart("alternative",
                      { fx::text_part(sample.body), fx::html_part("<html><body><p>" + sample.body + "</p></body></html>") }),
                    fx::attachment("invoice.pdf", "application/pdf", fx::einvoice_pdf("1", "某公司", "1.00")) }));
        MessageHarvest harvest = harvester.harvest_message(std::to_string(++uid), raw);
        EXPECT_TRUE(harvest.resolved);
        // The receipt never replaces the attachment: both, the receipt first.
        ASSERT_EQ(harvest.records.size(), 2u);
        EXPECT_EQ(harvest.records[1].to_json()["original_filename"], "invoice.pdf");
        Json record = harvest.records.front().to_json();
        EXPECT_EQ(record["source_kind"], "email_body_receipt");
        std::filesystem::path staged = record["filepath"].get<std::string>();
        EXPECT_EQ(staged.filename(), "email_body_receipt_" + sample.fields["InvoiceNumber"].get<std::string>() + ".pdf");
        expect_probe_reads(staged, sample.fields, record);
    }
}

}
}
