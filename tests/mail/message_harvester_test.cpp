// Harvesting one message from its raw bytes: the walk, archives, decisions, staging,
// links and the diagnostic streams, over a fetcher that never connects.

#include "mail/message_harvester.h"

#include "core/atomic_file.h"
#include "core/json.h"
#include "mail/email_fetcher.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace tallywick::mail {
namespace {

namespace fx = test_support::mail_fixture;
using core::Json;

// Stands in for the lookup of short links. Tests fill targets with the links that should resolve;
// other links come back as they went in.
class FakeExpander final : public LinkExpander {
public:
    std::map<std::string, std::string> targets;
    // Counts calls, including those for links without a target, so a test can prove that repeated
    // links are looked up once.
    int calls { 0 };

    std::string expand(std::string_view url) override
    {
        ++calls;
        // The map uses the default string comparison, so the view has to be copied into a string
        // before the lookup.
        auto it = targets.find(std::string(url));
        return it == targets.end() ? std::string(url) : it->second;
    }
};

// Renders a receipt for bodies that say an invoice was issued in the text.
class FakeReceipts final : public BodyReceiptRenderer {
public:
    // Gives a receipt only when the body contains the fixed phrase, and nullopt otherwise. The
    // invoice number and file name are constants, not read from the body, so the tests check how a
    // receipt is carried through, not how one is recognised in detail.
    std::optional<BodyReceipt> render(BodyReceiptInput const& input) override
    {
        if (input.body_text.find("为您开具了电子发票") == std::string_view::npos)
            return std::nullopt;
        BodyReceipt receipt;
        // The list of pairs becomes a JSON object with two keys. These fields are expected again
        // in the inventory event as body_receipt_fields.
        receipt.fields = Json { { "is_invoice", true }, { "InvoiceNumber", "24310000000000009999" } };
        receipt.file_name = "email_body_receipt_24310000000000009999.pdf";
        // The marker text lets the test recognise the staged PDF as the one rendered here by
        // extracting its text.
        receipt.pdf_bytes = fx::invoice_pdf({ "EMAIL_BODY_RECEIPT_CANONICAL", std::string("来源邮件ID: ") + std::string(input.email_id) });
        return receipt;
    }
};

// A stream that was never written reads as no events. The tests use this to assert that a harvest
// reported nothing.
std::vector<Json> read_jsonl(std::filesystem::path const& path)
{
    std::vector<Json> lines;
    if (!std::filesystem::exists(path))
        return lines;
    std::istringstream in(core::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            lines.push_back(core::parse_json(line));
    }
    return lines;
}

// Projects one string field out of the records, in order. A record without the key gives
// "<missing>", so the list keeps one entry per record and a comparison shows which record lacked
// the field.
std::vector<std::string> strings_of(std::vector<Json> const& records, char const* key)
{
    std::vector<std::string> values;
    for (Json const& record : records)
        values.push_back(record.value(key, std::string("<missing>")));
    return values;
}

// A message's harvest with its records as JSON, as they enter the pipeline.
struct Harvested {
    std::vector<Json> records;
    // False when the message could not be read or processed. An empty record list alone does not
    // mean that: a newsletter full of decorative images is resolved and has no records.
    bool resolved { false };
    Json diagnostic;
};

// Drives harvest_message directly with raw bytes. The fetcher supplies the connection object, the
// diagnostics and the staging directory but is never connected, so an attempt to refetch a message
// fails. Tests change m_options before the first harvest, or reset m_harvester afterwards so that
// the next call builds a new one.
class MessageHarvesterTest : public ::testing::Test {
protected:
    MessageHarvesterTest()
    {
        EmailFetcherConfig config;
        config.email_address = "tester@qq.com";
        config.staging_dir = m_dir / "staging";
        config.monitoring_dir = m_dir / "monitoring";
        m_fetcher = std::make_unique<EmailFetcher>(std::move(config));
        // The options hold the address of a member. m_expander is declared before m_harvester and
        // so outlives it.
        m_options.link_expander = &m_expander;
        m_options.batch_pause = std::chrono::milliseconds(0);
    }

    // Harvests one message as if its bytes had come with a batch. The harvester is kept between
    // calls, so state that belongs to a run, such as the link budget, carries over from one
    // message to the next. The default UID puts staged files under staging/m_101.
    Harvested harvest(std::string raw, std::string const& uid = "101")
    {
        // Built on first use and not in the constructor, so that a test body can still adjust
        // m_options.
        if (!m_harvester)
            m_harvester = make_harvester();
        // Takes the raw bytes by value and moves them on. A caller that passes its own string
        // keeps it and can harvest the same message again under another UID.
        MessageHarvest harvest = m_harvester->harvest_message(uid, std::move(raw));
        return Harvested { to_json(harvest.records), harvest.resolved, std::move(harvest.diagnostic) };
    }

    // What extract_attachments hands the harvester, over the fetcher's (absent) session.
    std::unique_ptr<MessageHarvester> make_harvester()
    {
        // The source is created first because the harvester is built on a reference to it. Holding
        // it in the fixture keeps it alive after this function returns.
        m_source = std::make_unique<ImapMessageSource>(m_fetcher->connection(), m_options.scanner, m_fetcher->diagnostics());
        return std::make_unique<MessageHarvester>(*m_source, m_fetcher->diagnostics(), m_fetcher->staging_dir(), m_options);
    }

    // Reads the file afresh on each call and returns the events of the whole test so far, not just
    // those of the last harvest.
    std::vector<Json> inventory() const { return read_jsonl(m_dir / "monitoring" / "input_attachment_inventory.jsonl"); }
    // Carries one summary line per harvested message, and in between lines with an event name for
    // things such as bounded parsing or unknown charsets. Tests with several messages must filter
    // by email_id.
    std::vector<Json> extract_diagnostics() const
    {
        return read_jsonl(m_dir / "monitoring" / "extract_attachments_diagnostics.jsonl");
    }
    std::vector<Json> scan_diagnostics() const { return read_jsonl(m_dir / "monitoring" / "mailbox_scan_diagnostics.jsonl"); }
    std::filesystem::path staging() const { return m_dir / "staging"; }

    // Declared first and so destroyed last: the harvester, source and fetcher that work inside
    // this directory are gone before it is.
    test_support::TempDir m_dir;
    FakeExpander m_expander;
    HarvestOptions m_options;
    std::unique_ptr<EmailFetcher> m_fetcher;
    std::unique_ptr<MessageSource> m_source;
    std::unique_ptr<MessageHarvester> m_harvester;
};

// Returns a pointer into the vector it was given, or null when no event has that name. Callers
// keep the list in a local variable, because a pointer into a temporary would dangle once the
// statement ends. If a name occurs twice, the first event wins.
Json const* find_event(std::vector<Json> const& events, std::string const& filename)
{
    for (Json const& event : events) {
        if (event.value("original_filename", "") == filename)
            return &event;
    }
    return nullptr;
}

// One invoice sent as PDF, OFD and XML must give one record. The PDF is staged, while the other
// two survive as sibling flags and as inventory events.
TEST_F(MessageHarvesterTest, OnePdfRecordWithItsOfdAndXmlSiblings)
{
    std::string pdf = fx::einvoice_pdf("24310000000000001234", "上海示例餐饮有限公司", "128.00");
    std::string raw = fx::build_message(fx::MailHeaders { .from = "Invoices <invoice@example.com>", .subject = "您的电子发票" },
        fx::multipart("mixed", {
                                   fx::text_part("附件为您的发票。"),
                                   fx::attachment("24310000000000001234.pdf", "application/pdf", pdf),
                                   fx::attachment("24310000000000001234.ofd", "application/octet-stream", "OFD bytes"),
                                   fx::attachment("24310000000000001234.xml", "text/xml", "<xml/>"),
                               }));
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);
    ASSERT_EQ(result.records.size(), 1u);
    Json const& record = result.records[0];
    // From here to the pair flag the whole record is spelled out, because later pipeline steps
    // read these keys by name. A renamed key or value fails here first.
    EXPECT_EQ(record["is_url"], false);
    EXPECT_EQ(record["email_id"], "101");
    EXPECT_EQ(record["subject"], "您的电子发票");
    EXPECT_EQ(record["sender"], "Invoices <invoice@example.com>");
    EXPECT_EQ(record["tier"], 2);
    EXPECT_EQ(record["candidate_bucket"], "B");
    EXPECT_EQ(record["candidate_action"], "main_chain");
    EXPECT_EQ(record["source_kind"], "direct_attachment");
    EXPECT_EQ(record["zip_context"], "direct_attachment");
    EXPECT_EQ(record["prefilter_reason_code"], "B_ATTACHMENT_MAIN_CHAIN");
    EXPECT_EQ(record["original_filename"], "24310000000000001234.pdf");
    EXPECT_EQ(record["attachment_ext"], ".pdf");
    // The pair key is the file name without its extension, the part that the PDF, OFD and XML have
    // in common.
    EXPECT_EQ(record["attachment_pair_key"], "24310000000000001234");
    EXPECT_EQ(record["payload_size"], pdf.size());
    EXPECT_EQ(record["mime_content_type"], "application/pdf");
    EXPECT_EQ(record["sibling_pdf_present"], true);
    EXPECT_EQ(record["sibling_ofd_present"], true);
    EXPECT_EQ(record["sibling_xml_present"], true);
    // False although a PDF and an OFD came without an archive. The railway test below expects true
    // for such a pair from a 12306 sender, so the mere absence of a zip is not enough.
    EXPECT_EQ(record["provider_unzipped_pair_suspected"], false);

    std::filesystem::path staged = record["filepath"].get<std::string>();
    EXPECT_EQ(staged.parent_path(), staging() / "m_101");
    EXPECT_EQ(core::read_file(staged), pdf);
    // Exactly the kept file is on disk.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(staging() / "m_101"), {}), 1);

    auto events = inventory();
    // One event per attachment. The text part has no file name and gets no event.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(find_event(events, "24310000000000001234.pdf")->at("inventory_status"), "staged_for_processing");
    EXPECT_EQ(find_event(events, "24310000000000001234.pdf")->at("staged_path"), staged.string());
    EXPECT_EQ(find_event(events, "24310000000000001234.ofd")->at("inventory_status"), "skipped_unsupported_extension");
    EXPECT_EQ(find_event(events, "24310000000000001234.xml")->at("inventory_status"), "skipped_unsupported_extension");

    auto diagnostics = extract_diagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    Json const& diagnostic = diagnostics[0];
    EXPECT_EQ(diagnostic["terminal_status"], "entered_main_chain");
    // The two mode names differ on purpose of the check: the selected mode is the plain RFC822,
    // while the attempt records that the copy came from a batch. Bytes handed to harvest_message
    // count as that batch copy.
    EXPECT_EQ(diagnostic["selected_fetch_mode"], "RFC822");
    EXPECT_EQ(diagnostic["fetch_attempts"].size(), 1u);
    EXPECT_EQ(diagnostic["fetch_attempts"][0]["mode"], "UID_BATCH_RFC822");
    // The multipart container, the text part and the three attachments make five, so containers
    // are counted as well.
    EXPECT_EQ(diagnostic["mime_part_count"], 5);
    EXPECT_EQ(diagnostic["staging_write_count"], 1);
    // Entries keep the order of the mail: index 0 is the PDF and index 1 the OFD.
    ASSERT_EQ(diagnostic["attachments"].size(), 3u);
    EXPECT_EQ(diagnostic["attachments"][0]["staged"], true);
    EXPECT_EQ(diagnostic["attachments"][1]["staged"], false);
    // Pins the number of fields per entry, so a field added to the diagnostics must be accounted
    // for here.
    EXPECT_EQ(diagnostic["attachments"][0].size(), 6u);
}

// Three archives, three outcomes: one with useful members is replaced by them, one without is kept
// as a container, and one holding another archive is followed down to the PDF inside.
TEST_F(MessageHarvesterTest, ArchivesAreExpandedFilteredAndNested)
{
    std::string a = fx::einvoice_pdf("00000001", "甲公司", "10.00");
    std::string b = fx::einvoice_pdf("00000002", "乙公司", "20.00");
    std::string c = fx::einvoice_pdf("00000003", "丙公司", "30.00");
    // a.pdf sits in a folder within the archive and is expected under its bare name, so the
    // member's path does not become part of the file name.
    std::string invoices = fx::zip_archive({ { "发票/a.pdf", a }, { "b.pdf", b }, { "readme.txt", "read me" } });
    std::string notes = fx::zip_archive({ { "notes.txt", "only text" } });
    std::string nested = fx::zip_archive({ { "inner.zip", fx::zip_archive({ { "c.pdf", c } }) } });
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "invoice bundle" },
        fx::multipart("mixed", {
                                   fx::attachment("invoices.zip", "application/zip", invoices),
                                   fx::attachment("notes.zip", "application/x-zip-compressed", notes),
                                   fx::attachment("nested.zip", "application/zip", nested),
                               }));
    // notes.zip comes first although it is the second attachment. The members a.pdf, b.pdf and
    // c.pdf are listed after the file that stays a direct attachment, so records do not simply
    // follow the order of the mail.
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);
    EXPECT_EQ(strings_of(result.records, "original_filename"),
        (std::vector<std::string> { "notes.zip", "a.pdf", "b.pdf", "c.pdf" }));
    EXPECT_EQ(strings_of(result.records, "source_kind"),
        (std::vector<std::string> { "zip_container_filtered", "zip_member_extracted", "zip_member_extracted",
            "zip_member_extracted" }));
    // With no usable member the archive itself is staged, but as retain_only: it is kept for the
    // record and not processed as an invoice.
    EXPECT_EQ(result.records[0]["candidate_action"], "retain_only");
    EXPECT_EQ(result.records[0]["prefilter_reason_code"], "B_ZIP_FILTERED_TO_OUTER_CONTAINER");
    // A member has no mail headers of its own and shows those of the part that carried its
    // archive. The type is therefore application/zip although a.pdf is a PDF.
    EXPECT_EQ(result.records[1]["mime_content_type"], "application/zip");
    EXPECT_EQ(result.records[1]["content_disposition"], "attachment; filename=\"invoices.zip\"");
    // Comparing bytes catches swapped members, which names alone would not reveal.
    EXPECT_EQ(core::read_file(result.records[1]["filepath"].get<std::string>()), a);
    EXPECT_EQ(core::read_file(result.records[3]["filepath"].get<std::string>()), c);
    EXPECT_EQ(core::read_file(result.records[0]["filepath"].get<std::string>()), notes);

    auto events = inventory();
    // inner.zip is not a mail attachment but a member of nested.zip, and still gets a container
    // event of its own.
    for (char const* container : { "invoices.zip", "nested.zip", "inner.zip" }) {
        Json const* event = find_event(events, container);
        ASSERT_NE(event, nullptr) << container;
        EXPECT_EQ(event->at("inventory_status"), "zip_container_expanded") << container;
        EXPECT_EQ(event->at("candidate_action"), "expanded") << container;
        EXPECT_EQ(event->at("entered_main_chain"), false) << container;
        // An expanded container is not written to disk, so the key is absent altogether and not
        // present with an empty value.
        EXPECT_FALSE(event->contains("staged_path")) << container;
    }
    // Two and not three: readme.txt is filtered out before the count.
    EXPECT_EQ(find_event(events, "invoices.zip")->at("zip_member_count"), 2);
    EXPECT_EQ(find_event(events, "inner.zip")->at("zip_member_count"), 1);
    // An expanded archive still reports its own size.
    EXPECT_EQ(find_event(events, "invoices.zip")->at("payload_size"), invoices.size());
    EXPECT_EQ(find_event(events, "nested.zip")->at("payload_size"), nested.size());
    // Expanded archives are not staged; members get diagnostic entries of their own.
    auto diagnostic = extract_diagnostics().at(0);
    // The four files written are notes.zip, a.pdf, b.pdf and c.pdf.
    EXPECT_EQ(diagnostic["staging_write_count"], 4);
    // Three entries for the attachments of the mail and three more for what came out of the
    // archives.
    EXPECT_EQ(diagnostic["attachments"].size(), 3u + 3u);
}

// Archives that exceed a limit or cannot be opened are staged unopened and marked retain_only. The
// message still counts as resolved, so one bad archive does not fail a run.
TEST_F(MessageHarvesterTest, HostileArchivesAreRetainedNeverExpanded)
{
    // Lowers the limit to 1 MiB so that a bomb of only 2 MiB exceeds it, which keeps the test
    // quick.
    m_options.zip_limits.max_member_bytes = 1 << 20;
    std::string bomb = fx::zip_bomb("invoice.pdf", 2 << 20);
    std::string encrypted = fx::encrypted_zip({ { "secret.pdf", "%PDF-1.4 secret" } }, "pw");
    std::string deep = fx::zip_archive({ { "x.pdf", "%PDF-1.4 x" } });
    // Wraps from the inside out. The innermost archive holds x.pdf and becomes d.zip, that goes
    // into c.zip, that into b.zip, and the result is attached as a.zip. The path is a.zip, b.zip,
    // c.zip, d.zip, x.pdf.
    for (char const* name : { "d.zip", "c.zip", "b.zip" })
        deep = fx::zip_archive({ { name, deep } });
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "发票" },
        fx::multipart("mixed", {
                                   fx::attachment("bomb.zip", "application/zip", bomb),
                                   fx::attachment("encrypted.zip", "application/zip", encrypted),
                                   fx::attachment("a.zip", "application/zip", deep),
                               }));
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);
    // For the deep archive the record names d.zip: the three outer levels are opened, and the
    // fourth is the one that stays closed and is retained.
    EXPECT_EQ(strings_of(result.records, "original_filename"),
        (std::vector<std::string> { "bomb.zip", "encrypted.zip", "d.zip" }));
    for (Json const& record : result.records) {
        EXPECT_EQ(record["source_kind"], "zip_container_failed") << record["original_filename"];
        EXPECT_EQ(record["candidate_action"], "retain_only") << record["original_filename"];
        EXPECT_EQ(record["prefilter_reason_code"], "B_ZIP_UNPACK_FAILED_RETAIN") << record["original_filename"];
    }
    // The retained copy is the archive as it was sent, byte for byte.
    EXPECT_EQ(core::read_file(result.records[0]["filepath"].get<std::string>()), bomb);
    // Nothing the bomb holds reached the disk.
    for (auto const& entry : std::filesystem::directory_iterator(staging() / "m_101"))
        EXPECT_LT(entry.file_size(), 1u << 20) << entry.path();

    // The member bound holds across one message's archives.
    m_options.zip_limits.max_message_members = 3;
    // Dropping the harvester makes the next harvest() build one with the changed limits.
    m_harvester.reset();
    // Traced with a bound of 3: in1.zip and in2.zip use two members, a1.pdf is the third, and
    // a2.pdf would be the fourth. in1.zip is therefore retained as failed, and nothing is left for
    // in2.zip.
    std::string outer = fx::zip_archive({
        { "in1.zip", fx::zip_archive({ { "a1.pdf", "%PDF-1.4 a1" }, { "a2.pdf", "%PDF-1.4 a2" } }) },
        { "in2.zip", fx::zip_archive({ { "b1.pdf", "%PDF-1.4 b1" } }) },
    });
    Harvested bounded = harvest(fx::build_message(fx::MailHeaders { .subject = "发票" },
                                         fx::attachment("outer.zip", "application/zip", outer)),
        "102");
    // a1.pdf keeps its record although its archive is retained as failed: a member taken out
    // before the bound was hit is not withdrawn. The two archives are listed ahead of it.
    EXPECT_EQ(strings_of(bounded.records, "original_filename"), (std::vector<std::string> { "in1.zip", "in2.zip", "a1.pdf" }));
    EXPECT_EQ(strings_of(bounded.records, "source_kind"),
        (std::vector<std::string> { "zip_container_failed", "zip_container_failed", "zip_member_extracted" }));
}

// Mail whose images are only decoration must leave no trace in staging, while the inventory still
// explains why each image was dropped.
TEST_F(MessageHarvesterTest, DecorativeImagesAreDroppedAndNothingIsStaged)
{
    std::string logo = fx::png_image(40, 20);
    // Guards the fixture. If the image builder began to produce larger files, the test would no
    // longer be about a small logo, and this line would say so.
    ASSERT_LT(logo.size(), 10240u);
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "Weekly news" },
        fx::multipart("related", {
                                     fx::html_part("<p>Hello</p><img src=\"cid:logo\"><img src=\"cid:pixel\">"),
                                     fx::inline_image("company_logo.png", "image/png", logo, "logo"),
                                     fx::inline_image("pixel.gif", "image/gif", fx::tracking_gif(), "pixel"),
                                 }));
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);
    EXPECT_TRUE(result.records.empty());
    // The message's folder is not created when there is nothing to put into it.
    EXPECT_FALSE(std::filesystem::exists(staging() / "m_101"));
    auto events = inventory();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(find_event(events, "company_logo.png")->at("inventory_status"), "dropped_prefilter");
    // The two images fall by different rules: the logo needs two strong signals together, while
    // for the tracking pixel below a single extreme one is enough.
    EXPECT_EQ(find_event(events, "company_logo.png")->at("prefilter_reason_code"), "A_TWO_STRONG_NEGATIVE_SIGNALS");
    EXPECT_EQ(find_event(events, "pixel.gif")->at("prefilter_reason_code"), "A_EXTREME_NEGATIVE_SIGNAL");
    EXPECT_EQ(extract_diagnostics().at(0)["terminal_status"], "attachments_found_but_not_staged");
}

// Ten anchors shrink to two records. The download links of the provider collapse into one record
// with alternatives, and the repeated short link is expanded once and forms a second group by its
// target.
TEST_F(MessageHarvesterTest, ProviderLinksFormOneGroupAndOtherLinksAreDeduplicated)
{
    // The group of the short link is determined by the address it expands to. The short address
    // itself appears in no record's source_url.
    m_expander.targets["https://fp.bwjf.cn/u/AbCd12"] = "https://fp.bwjf.cn/downsigninvoice?fphm=24112000000012345678&sign=x";
    // Written with &amp; as HTML requires. The expected source_url below has a plain &, so the
    // entity must be decoded before links are compared or stored.
    std::string base = "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=abc&amp;formatType=";
    std::string html = "<p>上海示例餐饮有限公司为您开具了电子发票，发票号码：24310000000000001234</p>"
                       "<a href=\"" + base + "PDF\">下载PDF</a>"
                       "<a href=\"" + base + "OFD\">下载OFD</a>"
                       "<a href=\"" + base + "XML\">下载XML</a>"
                       "<a href=\"https://files.example.com/download?id=9\">Download</a>"
                       "<a href=\"https://files.example.com/download?id=9\"> DOWNLOAD </a>"
                       "<a href=\"https://www.example.com/jump?pdfurl=https%3A%2F%2Ffiles.example.com%2Finv.pdf\">查看</a>"
                       "<a href=\"https://fp.bwjf.cn/u/AbCd12\">短链</a>"
                       "<a href=\"https://fp.bwjf.cn/u/AbCd12\">短链</a>"
                       "<a href=\"mailto:service@example.com\">联系我们</a>";
    // The sender's domain matters here: it is what draws the links to files.example.com into the
    // provider's group, although their host is not the provider's.
    std::string raw = fx::build_message(fx::MailHeaders { .from = "noreply@baiwang.com", .subject = "电子发票下载" },
        fx::multipart("alternative", { fx::text_part("plain"), fx::html_part(html) }));
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);

    std::vector<Json> baiwang;
    std::vector<Json> others;
    for (Json const& record : result.records) {
        EXPECT_EQ(record["is_url"], true);
        // A link record has no staged file, so filepath repeats the address. Code that opens
        // filepath must check is_url first.
        EXPECT_EQ(record["filepath"], record["source_url"]);
        (record["provider_family"] == "baiwang" ? baiwang : others).push_back(record);
    }
    // Every link in a Baiwang mail is a Baiwang-family link, except the expanded short
    // link, which is a signed-invoice link of its own family: one record per group.
    ASSERT_EQ(baiwang.size(), 1u);
    // Of the three formats, the PDF link represents the group.
    EXPECT_EQ(baiwang[0]["source_url"], "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=abc&formatType=PDF");
    // The anchor text is stored in lower case: 下载PDF becomes 下载pdf.
    EXPECT_EQ(baiwang[0]["anchor_text"], "下载pdf");
    EXPECT_EQ(baiwang[0]["url_host"], "pis.baiwang.com");
    EXPECT_FALSE(baiwang[0]["provider_group_key"].get<std::string>().empty());
    std::vector<std::string> urls = baiwang[0]["provider_candidate_urls"];
    for (char const* kind : { "PDF", "OFD", "XML" })
        EXPECT_NE(std::find(urls.begin(), urls.end(), "https://pis.baiwang.com/bwmg/mix/bw/downloadFormat?param=abc&formatType=" + std::string(kind)),
            urls.end()) << kind;
    // This address appears in the mail only as the percent-encoded pdfurl parameter of a jump
    // link. It has to be decoded and offered as a candidate of its own.
    EXPECT_NE(std::find(urls.begin(), urls.end(), "https://files.example.com/inv.pdf"), urls.end());
    // The short link occurs twice in the body and gives one record. The size also shows that the
    // mailto link produced none.
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]["source_url"], "https://fp.bwjf.cn/downsigninvoice?fphm=24112000000012345678&sign=x");
    EXPECT_EQ(others[0]["provider_family"], "bwjf_signed_invoice");
    // A group with a single link lists that link as its only candidate, so consumers can read the
    // list without a special case.
    EXPECT_EQ(others[0]["provider_candidate_urls"], Json::array({ others[0]["source_url"] }));
    // Identical short links are expanded once.
    EXPECT_EQ(m_expander.calls, 1);
}

// The caps limit how many links enter the main chain, not how many are recorded. Links over a cap
// stay as retain_only records that name the cap that stopped them.
TEST_F(MessageHarvesterTest, NonProviderLinksAreDeduplicatedAndCapped)
{
    // Small caps that differ by one, so the first message hits the per-message cap and the second
    // the per-run cap.
    m_options.links_per_message = 3;
    m_options.links_per_run = 4;
    std::string html;
    // Five distinct links here and one pair of format variants below make six groups. The mailto
    // link adds none.
    for (int i = 0; i < 5; ++i)
        html += "<a href=\"https://files.example.com/download?id=" + std::to_string(i) + "\">下载</a>";
    // Format variants of one invoice share a link group: one record.
    html += "<a href=\"https://files.example.com/get?id=7&amp;wjgs=PDF\">下载</a>";
    // Differs from the link before it in the value of wjgs and in the extra czsj parameter.
    // Neither may start a new group.
    html += "<a href=\"https://files.example.com/get?id=7&amp;wjgs=OFD&amp;czsj=1\">下载</a>";
    html += "<a href=\"mailto:x@example.com\">mail</a>";
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "账单" }, fx::html_part(html));
    Harvested first = harvest(raw, "201");
    ASSERT_TRUE(first.resolved);
    // Three of the six groups fit the message's cap, and the other three are retained.
    EXPECT_EQ(strings_of(first.records, "candidate_action"),
        (std::vector<std::string> { "main_chain", "main_chain", "main_chain", "retain_only", "retain_only", "retain_only" }));
    EXPECT_EQ(first.records[3]["prefilter_reason_code"], REASON_LINK_CAP_RETAINED);
    std::vector<std::string> weak = first.records[3]["prefilter_signals"]["weak_negative_signals"];
    EXPECT_NE(std::find(weak.begin(), weak.end(), "link_cap_per_message"), weak.end());
    // The variant that came first in the body represents its group.
    EXPECT_EQ(first.records[5]["source_url"], "https://files.example.com/get?id=7&wjgs=PDF");

    // The run's budget carries over: one more main-chain link, then retained.
    Harvested second = harvest(raw, "202");
    // The same harvester is used, so three of the run's four links are already spent and only one
    // more may enter.
    EXPECT_EQ(strings_of(second.records, "candidate_action")[0], "main_chain");
    EXPECT_EQ(strings_of(second.records, "candidate_action")[1], "retain_only");
    // The second message has only one main-chain link, below its own cap of three. The reason
    // recorded must therefore be the run's cap.
    std::vector<std::string> run_weak = second.records[1]["prefilter_signals"]["weak_negative_signals"];
    EXPECT_NE(std::find(run_weak.begin(), run_weak.end(), "link_cap_per_run"), run_weak.end());
    // The links are the same as in the first message and are recorded again: deduplication works
    // within one message, not across the run.
    EXPECT_EQ(second.records.size(), 6u);
}

// When the invoice is stated in the text of the mail, a PDF made from the body becomes the first
// record. The attachments are still harvested after it.
TEST_F(MessageHarvesterTest, BodyReceiptComesFirstAndAttachmentsStillFollow)
{
    FakeReceipts receipts;
    // Set before the first harvest(), which builds the harvester from these options.
    m_options.body_receipts = &receipts;
    // The first line after the greeting contains the phrase that FakeReceipts looks for. Without
    // it no receipt would be made.
    std::string body = "您好：\n上海示例餐饮有限公司为您开具了电子发票\n发票号码：24310000000000009999";
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "电子发票" },
        fx::multipart("mixed", { fx::text_part(body), fx::attachment("other.pdf", "application/pdf", fx::einvoice_pdf("1", "a", "1.00")) }));
    Harvested result = harvest(raw);
    ASSERT_EQ(result.records.size(), 2u);
    Json const& receipt = result.records[0];
    EXPECT_EQ(receipt["original_filename"], "email_body_receipt_24310000000000009999.pdf");
    EXPECT_EQ(receipt["source_kind"], "email_body_receipt");
    EXPECT_EQ(receipt["zip_context"], "email_body_receipt");
    EXPECT_EQ(receipt["prefilter_reason_code"], "B_EMAIL_BODY_RECEIPT_MAIN_CHAIN");
    // The marker of a receipt is filed under strong_negative_signals although the record goes to
    // the main chain. This list alone therefore does not say that a record was rejected.
    EXPECT_EQ(receipt["prefilter_signals"]["strong_negative_signals"], Json::array({ "email_body_receipt_fields" }));
    EXPECT_EQ(receipt["mime_content_type"], "application/pdf");
    EXPECT_EQ(receipt["content_disposition"], "generated-email-body-receipt");
    // Derived from the generated file name by dropping .pdf, just as for a real attachment.
    EXPECT_EQ(receipt["attachment_pair_key"], "email_body_receipt_24310000000000009999");
    // The other attachment has a different stem, so the PDF found here is the receipt itself: a
    // file counts among its own siblings.
    EXPECT_EQ(receipt["sibling_pdf_present"], true);
    EXPECT_NE(fx::pdf_text(core::read_file(receipt["filepath"].get<std::string>())).find("EMAIL_BODY_RECEIPT_CANONICAL"),
        std::string::npos);
    EXPECT_EQ(result.records[1]["original_filename"], "other.pdf");
    // Held in a local variable because find_event returns a pointer into it.
    auto events = inventory();
    Json const* event = find_event(events, "email_body_receipt_24310000000000009999.pdf");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->at("body_receipt_fields")["InvoiceNumber"], "24310000000000009999");

    // Without a renderer the same body gives no receipt.
    m_options.body_receipts = nullptr;
    // Needed for the removed renderer to take effect on the next call. The new UID keeps this
    // harvest apart from the files of the first.
    m_harvester.reset();
    EXPECT_EQ(harvest(raw, "102").records.size(), 1u);
}

// Covers the four places where Chinese text can arrive in a legacy charset: sender, subject, body
// and file name.
TEST_F(MessageHarvesterTest, GbkHeadersAndBodiesDecodeAndDecideTheTier)
{
    // The bytes are produced as GB18030 but labelled gb2312 or gbk. GB18030 extends both, so these
    // characters have the same bytes under any of the three labels.
    std::string raw = fx::build_message(
        fx::MailHeaders {
            .from = fx::encoded_word_b("gb2312", fx::gb18030("财务部")) + " <finance@corp.example>",
            .subject = fx::encoded_word_b("gbk", fx::gb18030("出差安排")),
        },
        fx::multipart("mixed", {
                                   fx::text_part(fx::gb18030("请尽快报销本次费用。"), "gb2312", "quoted-printable"),
                                   fx::attachment_with_headers("application/pdf",
                                       "attachment; filename=\"" + fx::encoded_word_b("gbk", fx::gb18030("酒店水单.pdf")) + "\"",
                                       fx::einvoice_pdf("2", "酒店", "300.00")),
                               }));
    Harvested result = harvest(raw);
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0]["subject"], "出差安排");
    EXPECT_EQ(result.records[0]["sender"], "财务部 <finance@corp.example>");
    // Tier 3 against tier 2 in the first test, whose subject names an invoice outright. This
    // subject speaks only of travel arrangements.
    EXPECT_EQ(result.records[0]["tier"], 3);
    EXPECT_EQ(result.records[0]["original_filename"], "酒店水单.pdf");
    // The decoded name is also the name on disk, so non-ASCII characters survive staging.
    EXPECT_EQ(std::filesystem::path(result.records[0]["filepath"].get<std::string>()).filename(), "酒店水单.pdf");
}

// A mail attached to a mail is walked like any other container. The invoice two levels down is
// recorded as if it had been attached directly.
TEST_F(MessageHarvesterTest, ForwardedInvoicesAreHarvestedFromTheInnerMessage)
{
    std::string pdf = fx::einvoice_pdf("24310000000000005555", "北京示例酒店有限公司", "680.00");
    std::string inner = fx::build_message(fx::MailHeaders { .subject = "发票" },
        fx::multipart("mixed", { fx::text_part("原始邮件"), fx::attachment("hotel.pdf", "application/pdf", pdf) }));
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "Fwd: 发票" },
        fx::multipart("mixed", { fx::text_part("转发"), fx::forwarded_message(inner, "original.eml") }));
    Harvested result = harvest(raw);
    // The wrapper original.eml gets no record of its own.
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0]["original_filename"], "hotel.pdf");
    EXPECT_EQ(core::read_file(result.records[0]["filepath"].get<std::string>()), pdf);
    // The forwarded message's own name is a detected attachment without a payload.
    Json diagnostic = extract_diagnostics().at(0);
    // It does appear in the diagnostics, ahead of the inner PDF, with a length of 0 that marks it
    // as a container and not as an empty file.
    EXPECT_EQ(diagnostic["attachments"][0]["filename"], "original.eml");
    EXPECT_EQ(diagnostic["attachments"][0]["payload_bytes_len"], 0);
}

// Compares two mails that differ only in an extra archive. The suspicion flag is raised for a PDF
// and OFD pair without an archive and must go away once the archive is there.
TEST_F(MessageHarvesterTest, RailwayPairsWithoutTheirArchiveAreSuspected)
{
    auto message = [](bool with_zip) {
        std::vector<fx::MailPart> parts {
            fx::attachment("E12345.pdf", "application/pdf", fx::einvoice_pdf("3", "中国铁路", "54.50")),
            fx::attachment("E12345.ofd", "application/octet-stream", "ofd"),
        };
        // The archive holds only an XML file, so it contributes no PDF of its own that could
        // disturb the first record.
        if (with_zip)
            parts.push_back(fx::attachment("E12345.zip", "application/zip", fx::zip_archive({ { "E12345.xml", "<x/>" } })));
        return fx::build_message(fx::MailHeaders { .from = "12306 <ticket@rails.com.cn>", .subject = "电子发票" },
            fx::multipart("mixed", parts));
    };
    Harvested unzipped = harvest(message(false), "301");
    // The OFD gives no record, so the pair is represented by its PDF alone.
    ASSERT_EQ(unzipped.records.size(), 1u);
    EXPECT_EQ(unzipped.records[0]["tier"], 1);
    EXPECT_EQ(unzipped.records[0]["provider_unzipped_pair_suspected"], true);

    Harvested zipped = harvest(message(true), "302");
    // Only the first record matters here, and the test leaves open how many follow it.
    ASSERT_FALSE(zipped.records.empty());
    EXPECT_EQ(zipped.records[0]["provider_unzipped_pair_suspected"], false);
    // The XML inside the archive counts as a sibling of the PDF.
    EXPECT_EQ(zipped.records[0]["sibling_xml_present"], true);
}

// A failure while one message is processed is contained: harvest_message reports it and returns,
// so a run can go on to the next message. A regular file named m_401 blocks the folder that
// staging would need.
TEST_F(MessageHarvesterTest, ProcessingFailureReportsHashesOnlyAndLeavesTheMessageUnresolved)
{
    // A file where the message's staging folder should be: staging fails.
    std::filesystem::create_directories(staging());
    { std::ofstream(staging() / "m_401") << "in the way"; }
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "发票" },
        fx::attachment("invoice.pdf", "application/pdf", fx::einvoice_pdf("4", "a", "1.00")));
    Harvested result = harvest(raw, "401");
    // Unresolved and without records: a message that fails midway must not hand over part of its
    // documents as if it were complete.
    EXPECT_FALSE(result.resolved);
    EXPECT_TRUE(result.records.empty());
    // The same event is written to both streams, once each, so either one is enough to find the
    // failure.
    for (auto const& events : { scan_diagnostics(), extract_diagnostics() }) {
        ASSERT_EQ(events.size(), 1u);
        Json const& event = events[0];
        EXPECT_EQ(event["event"], "message_processing_exception");
        EXPECT_EQ(event["terminal_status"], "processing_exception");
        EXPECT_EQ(event["exception_type"], "StagingError");
        // The details of the exception are reduced to a fingerprint of 12 characters, enough to
        // group equal failures without writing out their text.
        EXPECT_EQ(event["exception_fingerprint"].get<std::string>().size(), 12u);
        EXPECT_EQ(event["uid_hash"], uid_hash("401"));
        // Searches for the UID with its quotes, as it would appear as a JSON string value. A hash
        // that happens to contain the digits 401 does not trip the check.
        EXPECT_FALSE(event.dump().find("\"401\"") != std::string::npos);
    }
}

// A charset label that nobody knows must not cost the message. The body is still processed, and
// the label is reported so that it can be looked into.
TEST_F(MessageHarvesterTest, UnknownCharsetLabelsAreRecordedAndTheTextStillRead)
{
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "通知" },
        fx::text_part(fx::gb18030("请查收本月账单与发票"), "x-user-defined-gb", "base64"));
    Harvested result = harvest(raw);
    ASSERT_TRUE(result.resolved);
    auto diagnostics = extract_diagnostics();
    // The charset event comes first, because it is written while the body is being read, and the
    // message's summary follows.
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[0]["event"], "charset_label_unknown");
    EXPECT_EQ(diagnostics[0]["charset_label"], "x-user-defined-gb");
    // A body without attachments and without links is a normal end, so the message stays resolved.
    EXPECT_EQ(diagnostics[1]["terminal_status"], "no_attachment_parts_detected");
}

// With no usable bytes the harvester works through its fallback fetches and lists each of them.
// This fetcher has no session, so the refetches fail and the whole plan is run to its end.
TEST_F(MessageHarvesterTest, FetchPlanRecordsEveryAttemptWhenNothingIsUsable)
{
    // An empty copy from the batch; the refetches have no session.
    Harvested result = harvest("", "501");
    EXPECT_FALSE(result.resolved);
    Json const& diagnostic = result.diagnostic;
    ASSERT_EQ(diagnostic["fetch_attempts"].size(), 3u);
    EXPECT_EQ(diagnostic["fetch_attempts"][0]["mode"], "UID_BATCH_RFC822");
    EXPECT_EQ(diagnostic["fetch_attempts"][1]["mode"], "RFC822_RETRY");
    // A failed fetch is recorded as an attempt with the type of the exception and does not end the
    // plan. The next mode is still tried.
    EXPECT_EQ(diagnostic["fetch_attempts"][1]["status"], "EXCEPTION");
    EXPECT_EQ(diagnostic["fetch_attempts"][1]["error"], "ImapError");
    EXPECT_EQ(diagnostic["fetch_attempts"][2]["mode"], "BODY.PEEK[]");
    EXPECT_EQ(diagnostic["fetch_has_usable_bytes"], false);
    EXPECT_EQ(diagnostic["terminal_status"], "fetch_no_usable_bytes");
    // One summary line for the message, not one per attempt.
    EXPECT_EQ(extract_diagnostics().size(), 1u);

    m_harvester = make_harvester();
    // nullopt means the batch did not return the message, unlike the empty string above, which is
    // a copy without content. The first attempt is therefore a single RFC822 fetch and not the
    // batch.
    MessageHarvest missing = m_harvester->harvest_message("502", std::nullopt);
    EXPECT_FALSE(missing.resolved);
    EXPECT_EQ(missing.diagnostic["fetch_attempts"][0]["mode"], "RFC822");
    // A JSON null and not an empty string, since no mode succeeded.
    EXPECT_EQ(missing.diagnostic["selected_fetch_mode"], nullptr);
}

// Hostile structure costs bounded work: the walk and the HTML parser stop at their
// bounds, say so in the diagnostics, and the message is harvested all the same.
TEST_F(MessageHarvesterTest, HostileStructureIsHarvestedWithinBoundsAndReported)
{
    std::string pdf = fx::einvoice_pdf("24310000000000007777", "上海示例餐饮有限公司", "88.00");
    // The link stands before the nested tags. It shows that what precedes the excess is still
    // read.
    std::string deep_html = "<p>您的电子发票已开具 <a href=\"https://files.example.com/download?id=77\">下载发票</a></p>";
    // Forty thousand opening tags that are never closed: 200,000 bytes of pure nesting.
    for (int i = 0; i < 40000; ++i)
        deep_html += "<div>";
    fx::MailPart deep_parts = fx::text_part("bottom");
    // Wraps the text six levels deeper than the walk goes, whatever the limit is set to, so the
    // part at the bottom lies out of reach.
    for (size_t i = 0; i < MimeWalkLimits {}.max_depth + 6; ++i)
        deep_parts = fx::multipart("mixed", { deep_parts });
    // The PDF comes before the branch that is too deep and must not be lost because of it.
    std::string raw = fx::build_message(fx::MailHeaders { .subject = "电子发票" },
        fx::multipart("mixed", {
                                   fx::html_part(deep_html),
                                   fx::attachment("invoice.pdf", "application/pdf", pdf),
                                   deep_parts,
                               }));
    Harvested deep = harvest(raw, "601");
    ASSERT_TRUE(deep.resolved);
    EXPECT_EQ(strings_of(deep.records, "original_filename")[0], "invoice.pdf");
    EXPECT_EQ(core::read_file(deep.records[0]["filepath"].get<std::string>()), pdf);
    // The invoice and the link from the body, with the file ahead of the link.
    ASSERT_EQ(deep.records.size(), 2u);
    EXPECT_EQ(deep.records[1]["source_url"], "https://files.example.com/download?id=77");
    EXPECT_EQ(deep.diagnostic["terminal_status"], "entered_main_chain");

    // More parts than the walk reads: the first ones are harvested.
    std::vector<fx::MailPart> parts { fx::attachment("first.pdf", "application/pdf", pdf) };
    // Fifty parts beyond the limit, with the one that matters placed first, since the walk stops
    // in document order.
    for (size_t i = 0; i < MimeWalkLimits {}.max_nodes + 50; ++i)
        parts.push_back(fx::text_part("x", "utf-8", "7bit"));
    Harvested wide = harvest(fx::build_message(fx::MailHeaders { .subject = "发票" }, fx::multipart("mixed", parts)), "602");
    ASSERT_TRUE(wide.resolved);
    EXPECT_EQ(strings_of(wide.records, "original_filename"), std::vector<std::string> { "first.pdf" });
    // The count stops exactly at the limit, so the container and the attachment use up part of it
    // as well.
    EXPECT_EQ(wide.diagnostic["mime_part_count"], MimeWalkLimits {}.max_nodes);

    std::map<std::string, std::vector<Json>> events;
    // Sorts the lines under keys such as "mime_walk_bounded/601". A message's summary has no event
    // field and is filed as "message/601".
    for (Json const& line : extract_diagnostics())
        events[line.value("event", std::string("message")) + "/" + line["email_id"].get<std::string>()].push_back(line);
    ASSERT_EQ(events["html_body_bounded/601"].size(), 1u);
    Json const& html = events["html_body_bounded/601"][0];
    // Nothing was cut off here. The excess nesting was flattened, which is reported separately and
    // explains why parsed_bytes below is smaller than html_bytes.
    EXPECT_EQ(html["truncated"], false);
    EXPECT_GT(html["flattened_tags"].get<size_t>(), 0u);
    EXPECT_LT(html["parsed_bytes"].get<size_t>(), html["html_bytes"].get<size_t>());
    ASSERT_EQ(events["mime_walk_bounded/601"].size(), 1u);
    // Each message trips one bound and not the other: 601 is too deep, while 602 has too many
    // parts.
    EXPECT_EQ(events["mime_walk_bounded/601"][0]["depth_limit_reached"], true);
    EXPECT_EQ(events["mime_walk_bounded/601"][0]["node_limit_reached"], false);
    ASSERT_EQ(events["mime_walk_bounded/602"].size(), 1u);
    EXPECT_EQ(events["mime_walk_bounded/602"][0]["node_limit_reached"], true);
    EXPECT_EQ(events["mime_walk_bounded/602"][0]["mime_part_count"], MimeWalkLimits {}.max_nodes);
    EXPECT_TRUE(events["html_body_bounded/602"].empty());
    // Hitting a bound does not replace the usual summary. Each message still has exactly one.
    EXPECT_EQ(events["message/601"].size(), 1u);
    EXPECT_EQ(events["message/602"].size(), 1u);

    // The HTML budget is the message's, not each part's: a second body part gets what is left.
    m_options.html_limits.max_bytes = 3000;
    // The next call then builds a harvester with the smaller HTML budget.
    m_harvester.reset();
    // Each part is 2,000 letters plus the 7 characters of <p> and </p>, so 2,007 bytes. One part
    // fits the budget of 3,000, and two do not.
    std::string half(2000, 'a');
    Harvested split = harvest(fx::build_message(fx::MailHeaders { .subject = "发票" },
                                       fx::multipart("mixed", { fx::html_part("<p>" + half + "</p>"), fx::html_part("<p>" + half + "</p>") })),
        "603");
    ASSERT_TRUE(split.resolved);
    std::vector<Json> bounded;
    // The stream still holds the lines of messages 601 and 602, so both the event and the message
    // have to match.
    for (Json const& line : extract_diagnostics()) {
        if (line.value("event", "") == "html_body_bounded" && line["email_id"] == "603")
            bounded.push_back(line);
    }
    // Only the second part is reported, because the first fits completely.
    ASSERT_EQ(bounded.size(), 1u);
    EXPECT_EQ(bounded[0]["truncated"], true);
    // What the first part leaves over is 3,000 minus 2,007, so at most 993 bytes of the second may
    // be parsed. With a budget per part it would have been read in full.
    EXPECT_LE(bounded[0]["parsed_bytes"].get<size_t>(), 3000u - (half.size() + 7));
}

// Bytes with no MIME structure at all are still a message: one text part, read on
// the first copy, the run not failed for it.
TEST_F(MessageHarvesterTest, BytesWithoutStructureAreHarvestedAsOneTextPart)
{
    // Two ways of having no usable header: a line without a colon-separated field at the start,
    // and a folded continuation line with nothing before it to continue.
    for (std::string raw : { std::string("garbage without any header line, see https://files.example.com/invoice?id=5"),
             std::string(" X-Folded: onto nothing\r\nonly text, see https://files.example.com/invoice?id=5\r\n") }) {
        // Both inputs use the same UID, so each starts with a new harvester and shares no run
        // state with the other.
        m_harvester.reset();
        Harvested result = harvest(raw, "511");
        EXPECT_TRUE(result.resolved) << raw;
        // A single attempt means the bytes were accepted as they are. Fetching the message again
        // would only return the same text.
        ASSERT_EQ(result.diagnostic["fetch_attempts"].size(), 1u) << raw;
        EXPECT_EQ(result.diagnostic["mime_structure_usable"], true);
        EXPECT_EQ(result.diagnostic["mime_part_count"], 1);
        EXPECT_EQ(result.diagnostic["terminal_status"], "no_attachment_parts_detected");
    }
    // Neither input may be reported as a problem of the mailbox scan.
    EXPECT_TRUE(scan_diagnostics().empty());
}

}
}
