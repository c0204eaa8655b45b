/*
 * Checks the gate that decides whether a file may count as an invoice, from the canonical form of
 * its extracted fields, through the health class of the PDF, to the verdict. The verdict weighs
 * the page text and the extracted fields against the provider family and the values the source led
 * one to expect. Health is reported beside the verdict but does not cause a rejection. The tests
 * build small PDFs in a temporary directory and pair each with a source record and a set of
 * fields.
 */
#include "archive/document_acceptance_service.h"

#include "core/atomic_file.h"
#include "core/unicode.h"
#include "tests/support/mail_fixture_builder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tallywick::archive;
using tallywick::core::Json;
using tallywick::test_support::TempDir;
namespace fixture = tallywick::test_support::mail_fixture;

namespace {

// Returns the path as a string because the service calls below take string paths, unlike the free
// inspect_pdf_health function, which is given filesystem paths.
std::string write_pdf(fs::path const& path, std::vector<std::string> const& lines)
{
    tallywick::core::write_file_atomic(path, fixture::invoice_pdf(lines));
    return path.string();
}

// Gives a page the labels of a real invoice. The label 发票号码 matters most here, since the wrapper
// cases below turn on whether it is present.
std::vector<std::string> invoice_lines(std::string number, std::string seller)
{
    return { "电子发票（普通发票）", "发票号码：" + number, "开票日期：2025年09月05日", "购买方名称：示例科技有限公司",
        "销售方名称：" + seller, "价税合计（小写）：¥88.00" };
}

// The default amount and date agree with the seller, amount and date anchors used further down, so
// a case overrides just the value it wants to differ.
Json fields_of(std::string number, std::string seller, std::string amount = "88.00", std::string date = "2025-09-05")
{
    return Json { { "is_invoice", true }, { "Type", "餐饮" }, { "InvoiceNumber", number }, { "Seller", seller },
        { "Amount", amount }, { "Date", date }, { "Purchaser", "示例科技有限公司" } };
}

// An empty family stands for a mail attachment and leaves provider_family out. Empty expectations
// are left out as well, which is how a Baiwang document comes to report "no_expected_fields".
Json source(std::string family, Json expected = Json::object())
{
    Json record { { "filename", "invoice.pdf" }, { "source_kind", family.empty() ? "attachment" : "url" } };
    if (!family.empty())
        record["provider_family"] = family;
    if (!expected.empty())
        record["provider_expected_fields"] = expected;
    return record;
}

}

TEST(NormalizedSnapshot, DatesAndAmountsTakeTheirCanonicalForms)
{
    struct Case {
        Json date;
        Json amount;
        std::string want_date;
        std::string want_amount;
    };
    // A full date is padded to eight digits, so 2025-9-5 becomes 20250905, and an amount loses its
    // currency signs, commas and spaces but keeps its decimals as written: "¥1,234.00 元" becomes
    // 1234.00 and "88" stays 88. Empty values become 未知. Text that fits neither form is stripped
    // and not padded, which is why 9月5日 ends as 95.
    Case const cases[] = {
        { "2025年09月05日", "¥1,234.00 元", "20250905", "1234.00" },
        { "2025-9-5", "88", "20250905", "88" },
        { "2025/9/5", " 12.50 ", "20250905", "12.50" },
        { "", "", "未知", "未知" },
        { "9月5日", "约一百元", "95", "约一百" }, // not a date or an amount: characters removed
        { "未知", "未知", "未知", "未知" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.date.dump() + " " + c.amount.dump());
        Json fields { { "Date", c.date }, { "Amount", c.amount }, { "InvoiceCode", " 011 " }, { "InvoiceNumber", " 42 " },
            { "Seller", " 小馆 " } };
        // The snapshot is optional, so it has to be tested before it is dereferenced; the empty
        // object at the end of this test yields none.
        auto snapshot = normalized_snapshot(fields);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ((*snapshot)["Date"], c.want_date);
        EXPECT_EQ((*snapshot)["Amount"], c.want_amount);
        EXPECT_EQ((*snapshot)["InvoiceCode"], "011");
        EXPECT_EQ((*snapshot)["InvoiceNumber"], "42");
        EXPECT_EQ((*snapshot)["Seller"], " 小馆 ") << "names as they are";
        EXPECT_EQ((*snapshot)["is_invoice"], true);
        // Copies the canonical values back into the caller's own fields, so later readers of those
        // fields see the same date as the snapshot.
        write_canonical_fields(fields, snapshot);
        EXPECT_EQ(fields["Date"], c.want_date);
    }
    EXPECT_FALSE(normalized_snapshot(Json::object()));
}

TEST(PdfHealth, EveryKindOfFileGetsItsClass)
{
    TempDir dir;
    write_pdf(dir / "ok.pdf", invoice_lines("25310000000000000001", "小馆餐厅"));
    // The upper-case extension shows that the PDF check on the name ignores case.
    write_pdf(dir / "UPPER.PDF", { "一页" });
    tallywick::core::write_file_atomic(dir / "zero.pdf", "");
    tallywick::core::write_file_atomic(dir / "page.pdf", "<!DOCTYPE html><html><body>发票预览</body></html>");
    // This file has the PDF magic but breaks off inside its first object, so it is classed as
    // unopenable. The HTML saved as page.pdf lacks the magic and is classed as corrupt instead.
    tallywick::core::write_file_atomic(dir / "cut.pdf", "%PDF-1.7\n1 0 obj\n<<");
    tallywick::core::write_file_atomic(dir / "invoice.ofd", "PK");

    struct Case {
        std::string name;
        // No value means that no health record is produced at all, as for the OFD file, which is
        // different from a record with a bad class.
        std::optional<std::string> health_class;
        std::string reason; // "*" for the open error's text
    };
    Case const cases[] = {
        { "ok.pdf", "ok", "" },
        { "UPPER.PDF", "ok", "" },
        { "missing.pdf", "unopenable_pdf", "missing_file" },
        { "zero.pdf", "empty_pdf", "zero_byte_file" },
        { "page.pdf", "corrupt_pdf", "*" },
        { "cut.pdf", "unopenable_pdf", "*" },
        { "invoice.ofd", std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = inspect_pdf_health(dir / c.name);
        // Presence is compared first and is fatal on a mismatch, because the lines after it
        // dereference both optionals.
        ASSERT_EQ(record.has_value(), c.health_class.has_value());
        if (!record)
            continue;
        EXPECT_EQ(record->pdf_health_class, *c.health_class);
        if (c.reason == "*") {
            EXPECT_FALSE(record->pdf_health_reason.empty()) << "MuPDF's reason";
        } else {
            EXPECT_EQ(record->pdf_health_reason, c.reason);
        }
        Json stored = record->to_json();
        EXPECT_TRUE(stored["render_to_base64_ok"].is_null()) << "acceptance never renders";
        EXPECT_EQ(stored.size(), 9u);
    }
    auto ok = inspect_pdf_health(dir / "ok.pdf");
    EXPECT_TRUE(ok->exists);
    EXPECT_TRUE(ok->starts_with_pdf_magic);
    EXPECT_TRUE(ok->fitz_open_ok);
    EXPECT_EQ(ok->page_count, 1);
    // A length above 20 shows that text was really extracted from the page, not merely that the
    // file could be opened.
    EXPECT_GT(ok->first_page_text_len, 20);
    EXPECT_FALSE(inspect_pdf_health(dir / "page.pdf")->starts_with_pdf_magic);
}

TEST(DocumentAcceptance, WrapperUtilityAndMismatchedDocumentsAreRejectedTheRestAccepted)
{
    TempDir dir;
    auto wrapper = write_pdf(dir / "wrapper.pdf", { "百望云", "发票预览", "下载 PDF 文件", "下载OFD文件", "关于百望" });
    // The same kind of buttons as the plain wrapper, plus one invoice number label. That single
    // label is enough to lift the page out of the wrapper class.
    auto wrapper_with_label = write_pdf(dir / "wrapper_label.pdf",
        { "发票预览", "下载PDF文件", "下载OFD文件", "发票号码：25310000000000000009" });
    auto itunes = write_pdf(dir / "itunes.pdf",
        { "Connecting to the iTunes Store.", "If you don\u2019t have iTunes, download it for free." });
    auto marketing = write_pdf(dir / "marketing.pdf", { "票通云", "发票链接一键分享 提升运营效率" });
    auto invoice = write_pdf(dir / "invoice.pdf", invoice_lines("25310000000000000001", "北京某某餐饮有限公司"));

    // When the source expects a number, the number decides alone: a matching one is accepted even
    // with seller "x". Without a number, seller, amount and date are compared together, with "88"
    // equal to "88.00" and 2025-09-05 equal to 20250905.
    Json baiwang_number { { "invoice_number", "25310000000000000001" } };
    Json baiwang_anchors { { "seller", "北京某某餐饮有限公司" }, { "amount", "88" }, { "invoice_date", "2025-09-05" } };
    Json direct_number { { "invoice_number", "25310000000000000001" }, { "preferred_kind", "pdf" } };
    // This seller differs from the one in the fields, and the source offers no number, so the
    // seller conflict is what has to reject the document.
    Json direct_seller { { "seller", "上海另一家公司" }, { "preferred_kind", "pdf" } };

    struct Case {
        std::string name;
        std::string path;
        Json source;
        Json fields;
        std::string reason;     // empty: accepted
        std::string matched_on; // empty: absent
    };
    // The families are judged differently. For direct invoices a missing number is no conflict, so
    // the document passes without a matched_on; a different number or seller rejects it. Family
    // names ignore case, a branch suffix such as （海淀店） does not spoil a seller match, and
    // full-width letters and brackets equal their half-width forms. Wrapper words count just for
    // the Baiwang family, as the second case shows with the same file.
    std::vector<Case> const cases = {
        { "baiwang wrapper page", wrapper, source("baiwang"), fields_of("", ""), "BAIWANG_WRAPPER_PAGE", "" },
        { "wrapper tokens without Baiwang", wrapper, source(""), fields_of("", ""), "", "" },
        { "wrapper page that shows an invoice label", wrapper_with_label, source("baiwang"),
            fields_of("25310000000000000009", ""), "", "no_expected_fields" },
        { "iTunes redirect", itunes, source(""), fields_of("1", "Apple"), "UTILITY_PAGE_ITUNES_REDIRECT", "" },
        { "provider marketing", marketing, source("fpyun_direct_invoice"), fields_of("1", "票通云"),
            "UTILITY_PAGE_PROVIDER_MARKETING", "" },
        { "baiwang other number", invoice, source("baiwang", baiwang_number),
            fields_of("25310000000000000002", "北京某某餐饮有限公司"), "BAIWANG_EXPECTED_ENTITY_MISMATCH", "invoice_number" },
        { "baiwang same number", invoice, source("BaiWang", baiwang_number),
            fields_of("25310000000000000001", "x"), "", "invoice_number" },
        { "baiwang seller amount date", invoice, source("baiwang", baiwang_anchors),
            fields_of("", "北京某某餐饮有限公司（海淀店）", "88.00", "20250905"), "", "seller_amount_date" },
        { "baiwang other amount", invoice, source("baiwang", baiwang_anchors),
            fields_of("", "北京某某餐饮有限公司", "89.00"), "BAIWANG_EXPECTED_ENTITY_MISMATCH", "seller_amount_date" },
        { "baiwang unknown date read from the recovery", invoice,
            [&] {
                Json record = source("baiwang", baiwang_anchors);
                // The extracted date is empty here, so the recovered one takes its place and
                // completes the comparison with the expected seller, amount and date.
                record["provider_recovered_fields"] = Json { { "invoice_date", "2025-09-05" } };
                return record;
            }(),
            fields_of("", "北京某某餐饮有限公司", "88.00", ""), "", "seller_amount_date" },
        { "direct invoice without a number", invoice, source("nuonuo_scan_invoice", direct_number),
            fields_of("", "北京某某餐饮有限公司"), "", "" },
        { "direct invoice number conflict", invoice, source("nuonuo_scan_invoice", direct_number),
            fields_of("25310000000000000003", "北京某某餐饮有限公司"), "DIRECT_INVOICE_EXPECTED_ENTITY_MISMATCH",
            "invoice_number_conflict" },
        { "direct invoice seller conflict", invoice, source("chinatax_direct_invoice", direct_seller),
            fields_of("", "北京某某餐饮有限公司"), "DIRECT_INVOICE_EXPECTED_ENTITY_MISMATCH", "seller_conflict" },
        { "direct invoice full-width seller", invoice,
            source("pdd_direct_invoice", Json { { "seller", "ＡＢＣ（北京）有限公司" } }),
            fields_of("", "abc(北京)有限公司"), "", "" },
        { "ordinary invoice", invoice, source(""), fields_of("25310000000000000001", "北京某某餐饮有限公司"), "", "" },
    };
    DocumentAcceptanceService service;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json health = service.inspect_pdf_health(c.path);
        Json result = service.evaluate(c.source, c.fields, c.path, health);
        EXPECT_EQ(result["accepted"], c.reason.empty());
        EXPECT_EQ(result["reason_code"], c.reason);
        // A verdict that rests on no comparison leaves the key out, so absence is checked apart
        // from the value.
        EXPECT_EQ(result.contains("matched_on"), !c.matched_on.empty());
        if (!c.matched_on.empty()) {
            EXPECT_EQ(result["matched_on"], c.matched_on);
        }
        EXPECT_EQ(result["pdf_health_class"], "ok");
        EXPECT_FALSE(result["pdf_preview_excerpt"].get<std::string>().empty());
        if (c.reason.empty()) {
            EXPECT_EQ(result["bucket"], "");
            EXPECT_EQ(result["message"], "");
        } else {
            EXPECT_FALSE(result["bucket"].get<std::string>().empty());
            EXPECT_FALSE(result["message"].get<std::string>().empty());
        }
    }

    // The loop asks just whether bucket and message are filled; these calls pin the exact values
    // for one wrapper and one mismatch.
    Json wrapper_result = service.evaluate(source("baiwang"), fields_of("", ""), wrapper, Json::object());
    EXPECT_EQ(wrapper_result["bucket"], "provider_wrapper_rejected");
    EXPECT_EQ(wrapper_result["message"], "Downloaded result still looks like a provider wrapper or utility page.");
    EXPECT_EQ(wrapper_result["provider_family"], "baiwang");
    Json mismatch = service.evaluate(source("baiwang", baiwang_number), fields_of("2", ""), invoice, Json::object());
    EXPECT_EQ(mismatch["bucket"], "provider_entity_mismatch");
    // The expectations are handed back unchanged, so whoever reads the mismatch can see what the
    // document was measured against.
    EXPECT_EQ(mismatch["expected_fields"], baiwang_number);
}

TEST(DocumentAcceptance, UnreadableDocumentsAreAcceptedWithTheirHealthAndALongPreviewIsCut)
{
    TempDir dir;
    tallywick::core::write_file_atomic(dir / "page.pdf", "<html>not a pdf</html>");
    DocumentAcceptanceService service;
    // The health argument is empty, yet the result names corrupt_pdf, so evaluate inspects the
    // file itself when it is given no record.
    Json result = service.evaluate(source(""), fields_of("1", "x"), (dir / "page.pdf").string(), Json::object());
    EXPECT_EQ(result["accepted"], true) << "health alone never rejects";
    EXPECT_EQ(result["pdf_health_class"], "corrupt_pdf");
    EXPECT_EQ(result["pdf_preview_excerpt"], "");
    // A missing file gives an empty preview and does not throw.
    EXPECT_EQ(service.preview_text((dir / "missing.pdf").string()), "");

    // The image is never written to disk: its extension alone is enough to leave it without a
    // health record.
    Json image = service.evaluate(source(""), fields_of("1", "x"), (dir / "receipt.png").string(), Json::object());
    EXPECT_EQ(image["pdf_health_class"], "") << "no record for what is not a PDF";

    // Each line holds 42 characters, so 40 lines come to about 1680, well past the limit of 500.
    // The limit counts code points, not bytes, so a cut can't fall inside a Chinese character.
    std::vector<std::string> lines(40, "发票号码：25310000000000000001 销售方名称：北京某某餐饮有限公司");
    auto long_pdf = write_pdf(dir / "long.pdf", lines);
    Json long_result = service.evaluate(source(""), fields_of("1", "x"), long_pdf, Json::object());
    EXPECT_EQ(tallywick::core::code_point_count(long_result["pdf_preview_excerpt"].get<std::string>()), 500u);
}
