/*
 * Runs generated PDFs and XML files through probe_local_only and checks which reader answers, what
 * it extracts and when the probe declines. The outcomes are Resolved with a record, NeedsRemote
 * for a document no local reader settles, and Invalid for a missing or undersized source or a
 * rejected XML invoice. layout_cases() is a shared table: one test checks its fields and another
 * compares two ways of reading its text, so a row added there is used by both. Tests write their
 * input with write_file into a temporary directory of their own, then probe it directly or through
 * probe_file. The rest covers damaged and oversized PDFs, concurrent probes and the choice of
 * purchaser.
 */
#include "extract/embedded_pdf_text.h"
#include "extract/local_extraction_probe.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

using namespace tallywick;
using namespace tallywick::extract;
namespace fixtures = tallywick::test_support::invoice_pdf;

namespace {

// Returns the path so that a call can be nested inside a probe. The temporary stream is closed
// before the return, so the reader sees the whole file, and binary mode keeps newline bytes as
// they are, which PDF lengths and offsets depend on.
std::filesystem::path write_file(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// One row of the layout table: a document, the context it is probed in and what must come out.
struct LayoutCase {
    std::string name;
    // Part of the input, not just a label, since some parsers look at the name.
    std::string file_name;
    // Called by the test that uses the row, so building the table makes no PDFs.
    std::function<std::string()> make;
    std::string engine;
    std::map<std::string, core::Json> expected; // keys of the result that must hold these values
    // An empty object for rows that leave it out; the receipt and the hotel itinerary need facts
    // from their mail.
    core::Json context = core::Json::object();
};

// Starts from the fixture's defaults for each call, so a row states just what differs and one
// row's change cannot reach another.
fixtures::EinvoiceOptions einvoice_with(std::function<void(fixtures::EinvoiceOptions&)> const& change)
{
    fixtures::EinvoiceOptions o;
    change(o);
    return o;
}

// What the default e-invoice must give however it is laid out; only the total varies. The values
// are Json because a boolean stands beside the strings. The invoice code is expected to be present
// and empty, as an all-electronic invoice has a 20-digit number and no code.
std::map<std::string, core::Json> standard_fields(std::string const& total = "88.00")
{
    return { { "is_invoice", true }, { "Date", "20250905" }, { "Purchaser", "上海岚澈投资有限公司" },
        { "Seller", "杭州西湖食府餐饮管理有限公司" }, { "Amount", total }, { "InvoiceNumber", "25312000000123456789" },
        { "Type", "餐饮" }, { "category", "餐饮" }, { "InvoiceCode", "" } };
}

std::vector<LayoutCase> layout_cases()
{
    std::vector<LayoutCase> cases;
    // The options are captured by copy because the closure is stored in the row and runs after
    // this call has returned.
    auto standard = [&](std::string name, fixtures::EinvoiceOptions o, std::map<std::string, core::Json> expected) {
        cases.push_back({ name, name + ".pdf", [o] { return fixtures::all_electronic_einvoice(o); },
            "local_standard_einvoice_pdf", expected });
    };
    standard("einvoice_plain", {}, standard_fields());
    // The order in which the parties are written to the file must not swap them.
    standard("einvoice_seller_first_in_file", einvoice_with([](auto& o) { o.seller_written_first = true; }), standard_fields());
    standard("einvoice_spaced_labels", einvoice_with([](auto& o) { o.spaced_labels = true; }), standard_fields());
    // Names broken over lines must come back joined, so the expected values are the same as for
    // the plain layout.
    standard("einvoice_wrapped_names", einvoice_with([](auto& o) { o.wrap_names_after = 8; }), standard_fields());
    standard("einvoice_fullwidth_yen_second_page", einvoice_with([](auto& o) {
        o.yen = "￥";
        o.second_page = true;
    }), standard_fields());
    // The parts add up, 1,164.15 + 69.85 = 1,234.00, and the total is expected without its comma.
    standard("einvoice_thousands", einvoice_with([](auto& o) {
        o.net = "1,164.15";
        o.tax = "69.85";
        o.total = "1,234.00";
    }), standard_fields("1234.00"));
    standard("einvoice_number_alone", einvoice_with([](auto& o) { o.number_label = false; }), standard_fields());
    // The seller is drawn with U+2EDD, yet the expected name has the ordinary 食, so the character
    // must be normalised on the way.
    standard("einvoice_radical_form", einvoice_with([](auto& o) { o.seller = "杭州西湖\u2EDD府餐饮管理有限公司"; }),
        standard_fields());
    // The item and the seller both change, so the row lists just the fields that follow from them.
    standard("einvoice_lodging", einvoice_with([](auto& o) {
        o.item = "*住宿服务*住宿费";
        o.seller = "杭州西湖国际酒店有限公司";
    }), { { "Type", "住宿发票" }, { "Seller", "杭州西湖国际酒店有限公司" } });

    // This kind carries a 12-digit code and an eight-digit number, which must end up in separate
    // fields.
    cases.push_back({ "einvoice_first_generation", "first_generation.pdf",
        [] { return fixtures::first_generation_einvoice("033002100611", "12345678", "上海岚澈投资有限公司", "杭州西湖国际酒店有限公司", "450.00"); },
        "local_standard_einvoice_pdf",
        { { "Date", "20240301" }, { "InvoiceCode", "033002100611" }, { "InvoiceNumber", "12345678" },
            { "Purchaser", "上海岚澈投资有限公司" }, { "Seller", "杭州西湖国际酒店有限公司" }, { "Amount", "450.00" },
            { "Type", "住宿发票" } } });
    // The full probe answers through the standard e-invoice engine and keeps the seller's full
    // company name, whereas the Didi parser called directly on such a file gives the short 滴滴出行.
    cases.push_back({ "didi_invoice", "滴滴电子发票_1.pdf", [] { return fixtures::didi_invoice("上海岚澈投资有限公司", "35.50"); },
        "local_standard_einvoice_pdf",
        { { "Seller", "滴滴出行科技有限公司" }, { "Amount", "35.50" }, { "Type", "打车" } } });
    // An itinerary is no invoice: it has an empty number and a personal purchaser, and 12.5 is
    // padded to 12.50.
    cases.push_back({ "gaode_itinerary", "itinerary.pdf", [] { return fixtures::gaode_itinerary("12.5", "2025-09-03"); },
        "local_ride_itinerary_pdf",
        { { "is_invoice", false }, { "_is_itinerary", true }, { "Amount", "12.50" }, { "Date", "20250903" },
            { "Seller", "高德地图" }, { "Purchaser", "个人" }, { "Type", "打车" }, { "InvoiceNumber", "" } } });
    cases.push_back({ "didi_itinerary", "trip.pdf", [] { return fixtures::didi_itinerary("46.80", "2025/9/4"); },
        "local_ride_itinerary_pdf", { { "Amount", "46.80" }, { "Date", "20250904" }, { "Seller", "滴滴出行" } } });
    cases.push_back({ "email_body_receipt", "email_body_receipt_88.pdf",
        [] {
            // The second list is the mail's excerpt. Its date of 2020 must not replace the one
            // among the labels. The number keeps its leading zeros, and 1,288.5 becomes 1288.50.
            return fixtures::email_body_receipt({ "来源邮件ID: 42", "发票号码: 0088", "发票代码: ", "开票日期: 2025-09-05",
                                                     "购买方名称: 上海岚澈投资有限公司", "销售方名称: 星巴克咖啡", "价税合计: 1,288.5",
                                                     "票据类型: 餐饮" },
                { "感谢您的光临", "开票日期: 2020-01-01" });
        },
        "local_email_body_receipt_pdf",
        { { "Date", "20250905" }, { "InvoiceNumber", "0088" }, { "Amount", "1288.50" }, { "Seller", "星巴克咖啡" },
            { "Type", "餐饮" } },
        core::Json { { "source_kind", "email_body_receipt" } } });
    cases.push_back({ "foreign_invoice", "invoice.pdf",
        [] { return fixtures::foreign_invoice("Paid", "Acme Cloud Inc.", "1,234.00", "March 3rd, 2025"); },
        "local_foreign_invoice_pdf",
        { { "Seller", "Acme Cloud Inc." }, { "Date", "20250303" }, { "Amount", "1234.00" }, { "Purchaser", "Zhang Wei" },
            { "InvoiceNumber", "INV-2025-0042" }, { "Type", "其他" } } });
    // The date is read day first, so 05/09/25 is 5 September.
    cases.push_back({ "cits_service_invoice", "cits.pdf", [] { return fixtures::cits_service_invoice("05/09/25", "1,280.00"); },
        "local_cits_gbt_pdf",
        { { "Type", "机票" }, { "Date", "20250905" }, { "Amount", "1280.00" }, { "Seller", "CITS GBT" },
            { "InvoiceNumber", "SCCT20250905001" }, { "Purchaser", "个人" } } });
    // The itinerary gives no year. The mail of 3 January 2026 supplies it: 30 December 2026 would
    // lie far more than 31 days ahead, so the stay falls in 2025. The bracketed rate note is cut
    // from the hotel's name.
    cases.push_back({ "cits_hotel_itinerary", "hotel.pdf",
        [] { return fixtures::cits_hotel_itinerary("上海静安香格里拉大酒店（协议价）", "12月30日", "1,560.00"); },
        "local_cits_gbt_pdf",
        { { "Type", "住宿水单" }, { "Date", "20251230" }, { "Amount", "1560.00" }, { "Seller", "上海静安香格里拉大酒店" },
            { "_is_folio", true } },
        core::Json { { "mail_date_local", "2026-01-03 09:30:00" } } });
    cases.push_back({ "cits_flight_itinerary", "flight.pdf",
        [] { return fixtures::cits_flight_itinerary("2025年9月8日", "1,100.00"); }, "local_cits_gbt_pdf",
        { { "Type", "非目标公司发票" }, { "Date", "20250908" }, { "Amount", "1100.00" } } });
    // The Chinese, Marriott and IHG folios all report the same engine name, so the engine does not
    // tell which chain a folio came from.
    cases.push_back({ "chinese_hotel_folio", "folio.pdf",
        [] { return fixtures::chinese_hotel_folio("杭州西湖国际酒店", "张伟", "1288.00", "2025-09-03"); },
        "local_ihg_folio_pdf",
        { { "Type", "住宿水单" }, { "Seller", "杭州西湖国际酒店" }, { "Purchaser", "张伟" }, { "Amount", "1288.00" },
            { "Date", "20250903" } } });
    // Here the month comes first, unlike in the CITS rows: 09-25-25 is 25 September.
    cases.push_back({ "marriott_folio", "marriott.pdf", [] { return fixtures::marriott_folio("2,345.60", "09-25-25"); },
        "local_ihg_folio_pdf", { { "Date", "20250925" }, { "Amount", "2345.60" }, { "Purchaser", "个人" } } });
    cases.push_back({ "ihg_folio", "ihg.pdf", [] { return fixtures::ihg_folio("1,234.00", "09/25/25"); }, "local_ihg_folio_pdf",
        { { "Date", "20250925" }, { "Amount", "1234.00" }, { "Purchaser", "ZHANG WEI" },
            { "Seller", "Crowne Plaza Shanghai" } } });
    // Of the two dates the day of travel, the 10th, is kept and not the issue date of the 12th.
    // The engine is still the one for standard e-invoices.
    cases.push_back({ "railway_eticket", "ticket.pdf",
        [] { return fixtures::railway_eticket("2025年09月10日", "2025年09月12日"); }, "local_standard_einvoice_pdf",
        { { "Date", "20250910" }, { "Departure_Date", "20250910" }, { "Seller", "中国铁路" }, { "Type", "火车票" },
            { "Amount", "553.00" } } });
    return cases;
}

}

TEST(LocalExtractionProbe, EveryLayoutResolvesWithItsFields)
{
    test_support::TempDir dir;
    for (LayoutCase const& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        auto path = write_file(dir / c.file_name, c.make());
        LocalExtractionProbe probe = probe_local_only(path, ProbeContext { c.context, "" });
        // Records the text that was read before the assertion below ends the test, since a layout
        // usually fails on how its lines came out.
        if (probe.status != ProbeStatus::Resolved)
            ADD_FAILURE() << read_embedded_pdf_text(path).joined(2);
        // Fatal, so the result is not dereferenced for an unresolved probe; the rows after a
        // failing one are then not run. Comparing text makes the failure message readable.
        ASSERT_EQ(probe_status_text(probe.status), "resolved");
        EXPECT_EQ(probe.engine, c.engine);
        ASSERT_TRUE(probe.result.has_value());
        // A subscript on a missing key yields null, so an absent field fails its comparison and
        // does not throw.
        for (auto const& [key, value] : c.expected)
            EXPECT_EQ((*probe.result)[key], value) << key << " in " << probe.result->dump();
        std::filesystem::remove(path);
    }
}

namespace {

// Number, amount and item are inserted without escaping, so callers can pass malformed values, but
// a "<" or "&" would break the XML itself. English and pinyin element names are mixed, and the
// reader has to understand both.
std::string xml_invoice(std::string const& number, std::string const& amount, std::string const& item = "*餐饮服务*餐费")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><EInvoice><Header><InvoiceNo>" + number
        + "</InvoiceNo></Header><Seller><Xfmc>杭州西湖食府餐饮管理有限公司</Xfmc></Seller><Buyer><GMFMC>上海岚澈投资有限公司</GMFMC>"
          "</Buyer><Items><Spmc>"
        + item + "</Spmc></Items><Kprq>20240105</Kprq><JSHJ>" + amount + "</JSHJ></EInvoice>";
}

// Sets no company for the run and leaves the context's third member, the default purchaser, at its
// own default.
LocalExtractionProbe probe_file(std::filesystem::path const& path, core::Json context = core::Json::object())
{
    return probe_local_only(path, ProbeContext { std::move(context), "" });
}

}

TEST(LocalExtractionProbe, XmlInvoicesAreReadByTheProviderReaderAndNoPdfParser)
{
    test_support::TempDir dir;
    // The upper-case extension must count as XML as well, and 1,100.5 comes out as 1100.50.
    auto ok = probe_file(write_file(dir / "invoice.XML", xml_invoice("24112000000012345678", "1,100.5")));
    ASSERT_EQ(ok.status, ProbeStatus::Resolved);
    EXPECT_EQ(ok.engine, "local_direct_invoice_xml");
    EXPECT_EQ(ok.reason_code, "LOCAL_DIRECT_INVOICE_XML_FAST_PATH");
    EXPECT_EQ((*ok.result)["Date"], "20240105");
    EXPECT_EQ((*ok.result)["Amount"], "1100.50");
    EXPECT_EQ((*ok.result)["Type"], "餐饮");
    EXPECT_EQ((*ok.result)["Purchaser"], "上海岚澈投资有限公司");

    struct Bad {
        std::string name;
        std::string bytes;
    };
    // Each invoice breaks one rule: a number of 21 digits where 20 are needed, an amount of zero,
    // a letter in the number, and no content.
    std::vector<Bad> bad {
        { "21_digits.xml", xml_invoice("241120000000123456789", "10.00") },
        { "zero.xml", xml_invoice("24112000000012345678", "0.00") },
        { "letters.xml", xml_invoice("2411200000001234567A", "10.00") },
        { "empty.xml", "" },
        // A PDF renamed .xml is not read as a PDF.
        { "pdf.xml", fixtures::all_electronic_einvoice() },
    };
    for (Bad const& b : bad) {
        SCOPED_TRACE(b.name);
        auto probe = probe_file(write_file(dir / b.name, b.bytes));
        // A rejected .xml file is Invalid and not NeedsRemote, so it is not passed on to the
        // model.
        EXPECT_EQ(probe.status, ProbeStatus::Invalid);
        EXPECT_EQ(probe.reason_code, "LOCAL_DIRECT_INVOICE_XML_INVALID");
        EXPECT_FALSE(probe.result);
    }
}

TEST(LocalExtractionProbe, UnrecognisedDocumentsNeedTheModelOrAreInvalid)
{
    test_support::TempDir dir;
    // An empty path, an absent file and a directory all count as having no source.
    EXPECT_EQ(probe_file("").reason_code, "LOCAL_SOURCE_MISSING");
    EXPECT_EQ(probe_file(dir / "absent.pdf").status, ProbeStatus::Invalid);
    EXPECT_EQ(probe_file(dir.path()).reason_code, "LOCAL_SOURCE_MISSING");

    // The letter can be read but fits no layout, so no engine is named.
    auto letter = probe_file(write_file(dir / "letter.pdf", fixtures::plain_letter()));
    EXPECT_EQ(letter.status, ProbeStatus::NeedsRemote);
    EXPECT_EQ(letter.reason_code, "LOCAL_PROBE_UNRESOLVED");
    EXPECT_EQ(letter.engine, "");

    // The size bound is exact: 999 bytes are too small, 1000 are not.
    auto small = probe_file(write_file(dir / "small.pdf", std::string(999, 'x')));
    EXPECT_EQ(small.status, ProbeStatus::Invalid);
    EXPECT_EQ(small.reason_code, "LOCAL_SOURCE_TOO_SMALL");
    // The same filler one byte longer gets past the size check and is merely unresolved, so the
    // length alone makes the difference.
    EXPECT_EQ(probe_file(write_file(dir / "enough.pdf", std::string(1000, 'x'))).reason_code, "LOCAL_PROBE_UNRESOLVED");

    // An e-invoice saved under another extension (an image name) is not read by the
    // PDF parsers that check names.
    auto renamed = probe_file(write_file(dir / "scan.jpg", fixtures::all_electronic_einvoice()));
    EXPECT_EQ(renamed.status, ProbeStatus::NeedsRemote);
}

TEST(LocalExtractionProbe, PartiesThatCannotBeToldApartNeedTheModel)
{
    test_support::TempDir dir;
    fixtures::EinvoiceOptions same;
    // With one name on both sides nothing separates buyer from seller, and the probe must decline
    // although every other field can be read.
    same.seller = same.purchaser;
    EXPECT_EQ(probe_file(write_file(dir / "same.pdf", fixtures::all_electronic_einvoice(same))).status,
        ProbeStatus::NeedsRemote);
}

TEST(LocalExtractionProbe, MailBodyReceiptsAreTrustedOnlyAsOurOwnRenders)
{
    test_support::TempDir dir;
    // Purchaser and type have no label here, so the test also shows their fallbacks: 未知购买方 and 其他.
    std::vector<std::string> labels { "发票号码: 0088", "开票日期: 2025-09-05", "价税合计: 20", "销售方名称: 星巴克咖啡" };
    auto path = write_file(dir / "receipt.pdf", fixtures::email_body_receipt(labels, { "谢谢" }));
    core::Json own { { "source_kind", "email_body_receipt" } };
    auto trusted = probe_file(path, own);
    ASSERT_EQ(trusted.status, ProbeStatus::Resolved);
    EXPECT_EQ((*trusted.result)["Amount"], "20.00");
    EXPECT_EQ((*trusted.result)["Purchaser"], "未知购买方");
    EXPECT_EQ((*trusted.result)["Type"], "其他");
    // The same PDF from a stranger (an attachment) is not read by the receipt parser.
    auto stranger = probe_file(path, core::Json { { "source_kind", "attachment" } });
    EXPECT_EQ(stranger.status, ProbeStatus::NeedsRemote);

    // Labels in the mail's own excerpt are not the receipt's: without a date above
    // it the receipt parser gives nothing and the probe goes on.
    auto undated = write_file(dir / "undated.pdf",
        fixtures::email_body_receipt({ "发票号码: 0088", "开票日期: ", "价税合计: 20" }, { "开票日期: 2025-09-05" }));
    EXPECT_EQ(probe_file(undated, own).status, ProbeStatus::NeedsRemote);
}

TEST(LocalExtractionProbe, HostilePdfsAreAnsweredWithoutCrashing)
{
    test_support::TempDir dir;
    std::string good = fixtures::all_electronic_einvoice();
    struct Case {
        std::string name;
        std::string bytes;
    };
    // The encrypted file is padded with 1000 blanks to clear the size bound; otherwise it would be
    // turned away as too small before its encryption mattered.
    std::vector<Case> cases {
        { "truncated.pdf", good.substr(0, good.size() / 2) },
        { "garbage.pdf", "%PDF-1.7\n" + std::string(5000, '\x07') },
        { "encrypted.pdf",
            "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
            "3 0 obj<</Filter/Standard/V 2/R 3/Length 128/O<" + std::string(64, 'A') + ">/U<" + std::string(64, 'B')
                + ">/P -4>>endobj\ntrailer<</Root 1 0 R/Encrypt 3 0 R/ID[<00112233445566778899AABBCCDDEEFF><00112233445566778899AABBCCDDEEFF>]>>\n%%EOF\n"
                + std::string(1000, ' ') },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = probe_file(write_file(dir / c.name, c.bytes));
        // Either of the other outcomes will do; what counts is that no record is made up.
        EXPECT_NE(probe.status, ProbeStatus::Resolved);
        EXPECT_FALSE(probe.result);
    }

    // Thousands of pages: only the first two are read.
    std::vector<fixtures::Page> many(3000, fixtures::Page { { 50, 60, "第页", 10 } });
    auto many_pages = probe_file(write_file(dir / "many.pdf", fixtures::layout_pdf(many)));
    EXPECT_EQ(many_pages.status, ProbeStatus::NeedsRemote);

    // A page with megabytes of text: the glyphs read are bounded.
    fixtures::Page dense;
    std::string line(200, '8');
    // 5000 lines of 200 digits make a million glyphs. The modulo keeps the vertical position
    // between 10 and 809 instead of letting it run on down the page.
    for (int i = 0; i < 5000; ++i)
        dense.push_back({ 10, 10 + (i % 800) * 1.0f, line, 1 });
    auto dense_path = write_file(dir / "dense.pdf", fixtures::layout_pdf({ dense }));
    auto text = read_embedded_pdf_text(dense_path);
    // Fatal because the page is indexed below.
    ASSERT_EQ(text.pages.size(), 1u);
    size_t glyphs = 0;
    for (auto const& s : text.pages[0].segments)
        glyphs += s.text.size();
    // Digits take one byte each, so the byte count equals the glyph count. One extra byte per
    // segment is allowed beyond the bound.
    EXPECT_LE(glyphs, MAX_GLYPHS_PER_PAGE + text.pages[0].segments.size());
    EXPECT_NE(probe_file(dense_path).status, ProbeStatus::Resolved);
}

TEST(LocalExtractionProbe, SeveralThreadsProbeAtOnce)
{
    test_support::TempDir dir;
    std::vector<std::filesystem::path> files {
        write_file(dir / "a.pdf", fixtures::all_electronic_einvoice()),
        write_file(dir / "b.pdf", fixtures::gaode_itinerary("12.5", "2025-09-03")),
        write_file(dir / "c.pdf", fixtures::ihg_folio("1,234.00", "09/25/25")),
        write_file(dir / "d.pdf", fixtures::plain_letter()),
    };
    // Worked out on one thread first, as the reference for the concurrent runs. The unresolved
    // letter contributes "null", so declining is compared too.
    std::vector<std::string> expected;
    for (auto const& f : files)
        expected.push_back(probe_file(f).result.value_or(core::Json()).dump());
    // Sized before the threads start and not resized afterwards. Each thread appends only to its
    // own inner vector, so no lock is needed.
    std::vector<std::vector<std::string>> seen(6);
    {
        // The enclosing block matters: the jthreads join when this vector is destroyed, so all
        // results are in before they are read below.
        std::vector<std::jthread> threads;
        for (size_t t = 0; t < seen.size(); ++t) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs.
            threads.emplace_back([&, t] {
                for (int round = 0; round < 10; ++round) {
                    for (auto const& f : files)
                        seen[t].push_back(probe_file(f).result.value_or(core::Json()).dump());
                }
            });
        }
    }
    for (auto const& per_thread : seen) {
        ASSERT_EQ(per_thread.size(), files.size() * 10);
        // Results repeat in file order, so with four files entry 5 is the second round's b.pdf and
        // is compared with expected[1].
        for (size_t i = 0; i < per_thread.size(); ++i)
            EXPECT_EQ(per_thread[i], expected[i % files.size()]);
    }
}

// The light content-stream reader and MuPDF's structured text give the parsers the
// same lines. Blanks may differ: the reader takes a glyph's width from the PDF's
// widths, structured text from the font program (a "¥" one em wide in the PDF may be
// half an em in the substitute font, leaving a gap that reads as a blank).
TEST(EmbeddedPdfText, ContentReaderMatchesStructuredText)
{
    // Drops blanks but keeps line breaks, so the division into lines is still compared. Working
    // byte by byte is sound, as the byte of a blank never occurs inside a multi-byte UTF-8
    // character.
    auto compact_lines = [](std::string const& text) {
        std::string out;
        for (char c : text) {
            if (c != ' ')
                out += c;
        }
        return out;
    };
    test_support::TempDir dir;
    for (LayoutCase const& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        auto path = write_file(dir / c.file_name, c.make());
        auto fast = read_embedded_pdf_text(path);
        // The last argument asks for structured text. The limit of two pages matches the two that
        // are joined below.
        auto structured = read_embedded_pdf_text(path, 2, true);
        EXPECT_EQ(compact_lines(fast.joined(2)), compact_lines(structured.joined(2)));
        EXPECT_EQ(fast.page_count, structured.page_count);
    }
}

TEST(LocalExtractionProbe, CitsPurchaserComesFromTheRunsCompany)
{
    test_support::TempDir dir;
    auto path = write_file(dir / "cits.pdf", fixtures::cits_service_invoice("05/09/25", "1,280.00"));
    // The fixture names no employer: a personal purchase.
    EXPECT_EQ((*probe_local_only(path, ProbeContext {}).result)["Purchaser"], "个人");
    // The page names both 星河科技有限公司 and LANCHE, so one file can give three purchasers, and the
    // context alone decides which.
    auto named = write_file(dir / "cits_named.pdf",
        fixtures::layout_pdf({ { { 50, 60, "CITS GBT", 16 }, { 50, 80, "Company: 星河科技有限公司 / LANCHE", 9 },
            { 50, 100, "SCCT20250905002", 9 }, { 50, 120, "Date: 06/09/25", 9 }, { 50, 140, "Total: CNY 300.00", 9 } } }));
    // The run's own company is found on the page and goes before the default purchaser.
    EXPECT_EQ((*probe_local_only(named, ProbeContext { core::Json::object(), "星河科技" }).result)["Purchaser"], "星河科技");
    // Without a company for the run, LANCHE is matched to the default purchaser.
    EXPECT_EQ((*probe_local_only(named, ProbeContext {}).result)["Purchaser"], "岚澈投资有限公司");
    // With the default emptied as well, LANCHE stands for nobody and the purchase is personal.
    ProbeContext no_default { core::Json::object(), "", "" };
    EXPECT_EQ((*probe_local_only(named, no_default).result)["Purchaser"], "个人");
    EXPECT_EQ((*probe_local_only(named, ProbeContext {}).result)["Date"], "20250906");
}

// Fonts the light content reader does not decode (a standard font without widths)
// are read through MuPDF's structured text.
TEST(EmbeddedPdfText, StandardFontsWithoutWidthsFallBackToStructuredText)
{
    test_support::TempDir dir;
    std::string content = "BT /F1 12 Tf 72 720 Td (Invoice #A-17) Tj ET";
    // Written by hand to control the font: Helvetica is named with no widths and no embedded
    // program. The stream length is computed from the content so that the two cannot drift apart.
    // There is no cross-reference table, so the objects have to be found by scanning the file.
    std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Resources<</Font<</F1 5 0 R>>>>/Contents 4 0 R>>endobj\n"
                      "4 0 obj<</Length "
        + std::to_string(content.size()) + ">>stream\n" + content
        + "\nendstream endobj\n5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    auto path = write_file(dir / "plain.pdf", pdf);
    EXPECT_EQ(read_embedded_pdf_text(path).joined(2), "Invoice #A-17");
}
