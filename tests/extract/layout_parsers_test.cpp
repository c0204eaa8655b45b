/*
 * Checks the text rules of the invoice, folio, itinerary and ticket readers, mostly on
 * hand-written strings in place of laid-out PDFs. A string goes either straight to a rule function
 * or through TextDocument, which gives it to a ProbeDocument as the text of one page; the Didi and
 * IHG tests write generated PDFs and let ProbeDocument read them. Parser results come back as
 * optional records, and field() turns those into plain strings, so a missing record fails a
 * comparison instead of being dereferenced. The tests share no state and can run in any order.
 */
#include "extract/cits_gbt_parser.h"
#include "extract/didi_invoice_parser.h"
#include "extract/english_dates.h"
#include "extract/hotel_folio_parser.h"
#include "extract/ocr_compat_text.h"
#include "extract/probe_document.h"
#include "extract/standard_einvoice_parser.h"
#include "extract/train_ticket_reconcile.h"
#include "tests/support/invoice_pdf_fixtures.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tallywick;
using namespace tallywick::extract;
namespace fixtures = tallywick::test_support::invoice_pdf;

namespace {

// A document whose embedded text is given (as if read from a PDF of that name).
struct TextDocument {
    // Members are destroyed in reverse order, so the directory, the context and the path all
    // outlive the document built from them.
    test_support::TempDir dir;
    core::Json context = core::Json::object();
    std::filesystem::path path;
    // Optional because the document can be built only after the constructor has written the file
    // and assembled the text.
    std::optional<ProbeDocument> document;

    // The file name is an input too: some parsers check it before they look at the text.
    explicit TextDocument(std::string const& text, std::string const& name = "doc.pdf")
    {
        path = dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the document opens its path. The bytes are just a header; the text under test is passed
        // in separately.
        std::ofstream(path) << "%PDF-1.7\n";
        EmbeddedPdfText embedded;
        embedded.pages.push_back(EmbeddedPdfPage { {}, text });
        embedded.page_count = 1;
        document.emplace(path, context, "", std::move(embedded));
    }
    // Unchecked, which holds because the constructor ends by filling the optional.
    ProbeDocument& operator*() { return *document; }
};

// For string fields. A missing record and a missing key both give "<no record>", while a key
// holding an empty string gives "", so the two stay distinct.
std::string field(std::optional<core::Json> const& record, char const* key)
{
    return record ? record->value(key, std::string("<no record>")) : "<no record>";
}

}

TEST(StandardEinvoiceText, FirstReadingTakesNamesAboveTaxpayerNumbers)
{
    // There are no party labels here: each name is recognised by the taxpayer number on the line
    // below it, and the first pair is the purchaser. The one-digit month and day are padded,
    // 2025年9月5日 to 20250905.
    TextDocument doc("电子发票（普通发票）\n发票号码：12345678\n开票日期：2025年9月5日\n上海岚澈投资有限公司\n91310000MA1FL2XK3Q\n"
                     "杭州西湖食府餐饮管理有限公司\n91330106MA2B0C1D2E\n*餐饮服务*餐费\n价税合计（小写）¥88.00");
    auto record = try_extract_standard_china_einvoice_from_pdf_text(*doc);
    EXPECT_EQ(field(record, "Date"), "20250905");
    EXPECT_EQ(field(record, "Amount"), "88.00");
    EXPECT_EQ(field(record, "Purchaser"), "上海岚澈投资有限公司");
    EXPECT_EQ(field(record, "Seller"), "杭州西湖食府餐饮管理有限公司");
    EXPECT_EQ(field(record, "Type"), "餐饮");
}

TEST(StandardEinvoiceText, ParallelPartiesFollowTheirLabels)
{
    // Only the two labels trade places; names and numbers stay put. The names stand together and
    // the numbers after them, so the order of the labels is what decides the roles. The invoice
    // number is far from its empty label and must be found by its 20 digits.
    auto text = [](std::string const& first_label, std::string const& second_label) {
        return "电子发票（普通发票）\n发票号码：\n" + first_label + "\n" + second_label
            + "\n杭州西湖食府餐饮管理有限公司\n上海岚澈投资有限公司\n91330106MA2B0C1D2E\n91310000MA1FL2XK3Q\n"
              "价税合计（小写）¥88.00\n25312000000123456789\n开票日期：2025年09月05日";
    };
    TextDocument seller_first(text("销售方信息", "购买方信息"));
    auto swapped = try_extract_standard_china_einvoice_from_pdf_text_v2(*seller_first);
    EXPECT_EQ(field(swapped, "Purchaser"), "上海岚澈投资有限公司");
    EXPECT_EQ(field(swapped, "Seller"), "杭州西湖食府餐饮管理有限公司");
    EXPECT_EQ(field(swapped, "InvoiceNumber"), "25312000000123456789");

    TextDocument purchaser_first(text("购买方信息", "销售方信息"));
    auto kept = try_extract_standard_china_einvoice_from_pdf_text_v2(*purchaser_first);
    EXPECT_EQ(field(kept, "Purchaser"), "杭州西湖食府餐饮管理有限公司");
    EXPECT_EQ(field(kept, "Seller"), "上海岚澈投资有限公司");
}

TEST(StandardEinvoiceText, NumberFallbackSkipsCodesTaxpayerMachineAndPhoneNumbers)
{
    // The invoice number label has no value beside it, so the eight-digit number must be found by
    // ruling out the 12-digit code, the 18-digit taxpayer number, the 12-digit machine number and
    // the telephone number, each of which follows its own label.
    TextDocument doc("电子发票（普通发票）\n发票代码：\n033002100611\n发票号码：\n开票日期：2024年03月01日\n"
                     "名称：上海岚澈投资有限公司\n纳税人识别号：\n913100001322104580\n机器编号：\n499099660174\n"
                     "名称：杭州西湖国际酒店有限公司\n电话：\n057187654321\n87654321\n价税合计（小写）¥450.00");
    auto record = try_extract_standard_china_einvoice_from_pdf_text_v2(*doc);
    EXPECT_EQ(field(record, "InvoiceNumber"), "87654321");
    EXPECT_EQ(field(record, "InvoiceCode"), "033002100611");
}

TEST(StandardEinvoiceText, RulesOnText)
{
    using namespace standard_einvoice;
    struct AmountCase {
        std::string text, amount;
    };
    // The rows show the order of preference. The total marked 小写 wins, so 88.00 is taken over 合计
    // 83.02; without it the first amount after 合计 is taken, not the tax of 4.98; then the amount
    // after 金额, even on the next line. Thousands commas are dropped, and text without an amount
    // gives "".
    for (auto const& [text, amount] : std::vector<AmountCase> {
             { "价税合计(大写)捌拾捌圆整 (小写)¥88.00 合计 ¥83.02", "88.00" },
             { "合计 ¥83.02 ¥4.98", "83.02" },
             { "金额\n120.00\n¥\n税额", "120.00" },
             { "金额 12.30 税额 0.70", "12.30" },
             { "(小写)¥1,234.00", "1234.00" },
             { "没有金额", "" },
         }) {
        EXPECT_EQ(total_amount(text), amount) << text;
    }
    struct NameCase {
        std::string line;
        bool company;
    };
    // A name can pass without 公司, as 杭州西湖食府 does, but a total label, a date or a yen sign rules a
    // line out even when 公司 is in it.
    for (auto const& [line, company] : std::vector<NameCase> {
             { "杭州西湖食府", true },
             { "麦当劳(上海)餐饮", true },
             { "91310000MA1FL2XK3Q", false },
             { "价税合计公司", false },
             { "2025年9月5日公司", false },
             { "公司¥", false },
             { "ACME公司", true },
             { "张三", false },
         }) {
        EXPECT_EQ(looks_like_company_name(line), company) << line;
    }
    // The label goes although a blank splits it, and the radical form U+2EDD becomes the ordinary
    // 食.
    EXPECT_EQ(clean_party_line("名 称：杭州西湖\u2EDD府"), "杭州西湖食府");
    EXPECT_EQ(document_type_from_markers("*运输服务* 客运服务费"), "打车");
    EXPECT_EQ(document_type_from_markers("通 行 费"), "过路费");
    EXPECT_EQ(document_type_from_markers("办公用品"), "其他");
}

TEST(OcrCompatText, NfkcThenFourRadicals)
{
    EXPECT_EQ(normalize_ocr_compat_text("（小写）￥８８.００"), "(小写)¥88.00");
    // NFKC leaves these four characters alone, so they need a mapping of their own.
    EXPECT_EQ(normalize_ocr_compat_text("\u2ED4\u2EDD\u2EE8\u2EC6"), "门食麦角");
    EXPECT_EQ(normalize_ocr_compat_text("\u2F00"), "一"); // a Kangxi radical NFKC maps itself
}

TEST(DidiInvoice, ReadOnlyUnderItsFileName)
{
    test_support::TempDir dir;
    // One set of bytes is saved under both names, so the file name alone decides whether it is
    // read.
    std::string pdf = fixtures::didi_invoice("上海岚澈投资有限公司", "35.50");
    core::Json context = core::Json::object();
    for (auto [name, read] : std::vector<std::pair<std::string, bool>> { { "滴滴电子发票_1.pdf", true }, { "发票_1.pdf", false } }) {
        auto path = dir / name;
        std::ofstream(path, std::ios::binary) << pdf;
        ProbeDocument document(path, context);
        auto record = try_extract_didi_invoice_from_pdf_text(document);
        ASSERT_EQ(record.has_value(), read) << name;
        if (read) {
            EXPECT_EQ(field(record, "Seller"), "滴滴出行");
            EXPECT_EQ(field(record, "Purchaser"), "上海岚澈投资有限公司");
            EXPECT_EQ(field(record, "Amount"), "35.50");
            EXPECT_EQ(field(record, "Type"), "打车");
            EXPECT_EQ(field(record, "InvoiceNumber"), "25117000001234567890");
        }
    }
}

TEST(CitsRules, DatesAmountsNamesAndPurchaser)
{
    using namespace cits;
    // A four-digit year comes first; otherwise the order is day, month, two-digit year, so
    // 05/09/25 is 5 September. A day the month does not have gives "" and is not rolled over.
    for (auto [text, day] : std::vector<std::pair<std::string, std::string>> {
             { "2025年9月5日", "20250905" }, { "2025/09/05", "20250905" }, { "05/09/25", "20250905" },
             { "05SEP25", "20250905" }, { "31/02/25", "" }, { "nothing", "" } }) {
        EXPECT_EQ(parse_cits_date_to_yyyymmdd(text), day) << text;
    }
    // A month and a day in the reference year, or the year before when that would lie
    // more than 31 days after the mail.
    EXPECT_EQ(infer_month_day_date("入住 12月30日", "20260103"), "20251230");
    // Two days after the mail is within the 31 days, so the year stays 2026.
    EXPECT_EQ(infer_month_day_date("入住 1月5日", "20260103"), "20260105");
    EXPECT_EQ(infer_month_day_date("入住 2月30日", "20260103"), "");
    // Without a mail date, the full date in the text still settles the day.
    EXPECT_EQ(infer_month_day_date("入住 12月30日 2025-12-30", ""), "20251230");
    EXPECT_EQ(infer_month_day_date("没有日期", "20260103"), "");

    EXPECT_EQ(extract_cits_total_amount("Total: CNY 1,280.00"), "1280.00");
    EXPECT_EQ(extract_cits_total_amount("Grand Total: (incl. fees) 3,000.50"), "3000.50");
    EXPECT_EQ(extract_cits_total_amount("总价：\n560.00 CNY"), "560.00");
    // The tax line comes first but is passed over, so the fare of 99.00 is the total.
    EXPECT_EQ(extract_cits_total_amount("Tax Detail: CNY 2.83\nFare CNY 99.00"), "99.00");
    EXPECT_EQ(extract_cits_total_amount("none"), "");

    EXPECT_EQ(extract_cits_hotel_name("预订\n上海静安香格里拉大酒店（协议价）\n电话：021-1234"), "上海静安香格里拉大酒店");
    // The first line mentions a hotel inside a sentence and must not be taken for its name.
    EXPECT_EQ(extract_cits_hotel_name("如酒店无法安排\n杭州西湖国际酒店 (公司协议)\n"), "杭州西湖国际酒店");

    EXPECT_EQ(cits_purchaser("Guest of 岚澈投资有限公司", ""), "岚澈投资有限公司");
    // The English name stands for the default purchaser and is reported in Chinese.
    EXPECT_EQ(cits_purchaser("LANCHE INVESTMENT", ""), "岚澈投资有限公司");
    EXPECT_EQ(cits_purchaser("Booked for 星河科技", "星河科技"), "星河科技");
    EXPECT_EQ(cits_purchaser("Booked for nobody", "星河科技"), "个人");
    // The third argument replaces the default purchaser, so the text no longer matches and the
    // purchase counts as personal.
    EXPECT_EQ(cits_purchaser("岚澈投资有限公司", "", "其他集团"), "个人");
}

TEST(HotelFolioRules, DatesAndAmounts)
{
    using namespace hotel_folio;
    // The print date wins over the departure date. 09-25-25 is read month first when the text
    // names Marriott; the same digits beside Hilton give "".
    for (auto [text, day] : std::vector<std::pair<std::string, std::string>> {
             { "离店日期：2025-09-03 打印日期：2025.09.04", "20250904" },
             { "PRINTED ON 25-Sep-25", "20250925" },
             { "gd:2025-09-25", "20250925" },
             { "\"depDate\":\"25/09/25\"", "20250925" },
             { "Marriott 09-25-25", "20250925" },
             { "Hilton 09-25-25", "" },
             { "PRINTED ON 31-Feb-25", "" },
         }) {
        EXPECT_EQ(parse_hotel_folio_date(text), day) << text;
    }
    // A zero total is skipped in favour of the next label, and whole amounts gain two decimals.
    EXPECT_EQ(folio_amount("Total\n0.00\n付款合计 1288"), "1288.00");
    // The amounts in a FOLIO list are added up: 100.00 + 20.50 = 120.50.
    EXPECT_EQ(folio_amount("[FOLIO: a|100.00 b|20.50]"), "120.50");
    EXPECT_EQ(folio_amount("Balance CNY 2,345.60"), "2345.60");
    EXPECT_EQ(folio_amount("Total\n0.00"), "");
}

TEST(HotelFolio, IhgBalanceNeedsItsThousandsGroup)
{
    test_support::TempDir dir;
    core::Json context = core::Json::object();
    auto path = dir / "ihg.pdf";
    std::ofstream(path, std::ios::binary) << fixtures::ihg_folio("1234.00", "09/25/25");
    ProbeDocument ungrouped(path, context);
    // Must run before the same path is overwritten below.
    EXPECT_FALSE(try_extract_ihg_folio_from_pdf_text(ungrouped));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << fixtures::ihg_folio("1,234.00", "09/25/25");
    ProbeDocument grouped(path, context);
    EXPECT_EQ(field(try_extract_ihg_folio_from_pdf_text(grouped), "Amount"), "1234.00");

    // An invoice is never read as a folio.
    TextDocument invoice("杭州西湖国际酒店\n宾客账单\n发票号码：12345678\n付款合计 100.00\n打印日期：2025-09-03");
    // The text has a folio heading, an amount and a print date, so the invoice number is what
    // turns it away.
    EXPECT_FALSE(try_extract_generic_hotel_folio_from_pdf_text(*invoice));
}

TEST(EnglishDates, OrdinalsMonthNamesAndIsoForms)
{
    for (auto [text, day] : std::vector<std::pair<std::string, std::string>> {
             { "March 3rd, 2025", "20250303" }, { "sept 21st,2025", "20250921" }, { "2025-3-3", "20250303" },
             { "February 30, 2025", "" }, { "Someday 3, 2025", "" }, { "", "" } }) {
        EXPECT_EQ(parse_english_ordinal_date_to_yyyymmdd(text), day) << text;
    }
}

TEST(TrainTicket, TravelDateReplacesTheIssueDate)
{
    core::Json record { { "Date", "20250912" }, { "Seller", "上海铁路局" }, { "Type", "其他" }, { "category", "其他" } };
    // The issue date comes first and the travel date stands before a departure time, so taking the
    // first date would give the 12th, not the 10th.
    std::string text = "电子发票（铁路电子客票）\n发票号码：25319000001234567890\n开票日期：2025年09月12日\n"
                       "上海虹桥站 G7 北京南站\n2025年09月10日 08:00开";
    core::Json fixed = reconcile_train_ticket_embedded_fields(record, text);
    EXPECT_EQ(fixed["Date"], "20250910");
    EXPECT_EQ(fixed["Departure_Date"], "20250910");
    EXPECT_EQ(fixed["Seller"], "中国铁路");
    EXPECT_EQ(fixed["Type"], "火车票");
    EXPECT_EQ(fixed["category"], "火车票");
    // The input record is left as it was; the changes are in the returned copy.
    EXPECT_EQ(record["Date"], "20250912");

    // Without the railway marker, or with no date besides the issue date, the record comes back
    // whole: even the seller and type stay.
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(record, "发票号码 2025年09月10日"), record);
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(record, "铁路电子客票 发票号码 开票日期：2025年09月12日"), record);
    EXPECT_EQ(reconcile_train_ticket_embedded_fields(core::Json::array(), text), core::Json::array());
}
