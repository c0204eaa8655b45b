// The two families read provider PDF text with one reader but keep their own rules:
// the same texts side by side, where the families' answers differ.

#include "providers/baiwang_rules.h"
#include "providers/direct_invoice_rules.h"

#include <gtest/gtest.h>

namespace tallywick::providers {
namespace {

using core::Json;

TEST(ProviderPdfFields, EachFamilyKeepsItsOwnDigitsAmountLabelsAndFallback)
{
    struct Case {
        char const* text;
        Json baiwang;
        Json direct;
    };
    Case const cases[] {
        // Baiwang takes every digit of a long number, direct invoices at most twenty.
        { "发票号码：2431200000001111222233334",
            { { "invoice_number", "2431200000001111222233334" } }, { { "invoice_number", "24312000000011112222" } } },
        { "发票代码 0310019001112223334445556",
            { { "invoice_code", "0310019001112223334445556" } }, { { "invoice_code", "03100190011122233344" } } },
        // Without a label: the last amount, or the largest.
        { "3.50 120.00 99.99", { { "amount", "99.99" } }, { { "amount", "120.00" } } },
        // "（小写）" in full width is Baiwang's only; any ASCII-bracketed note is the
        // direct invoices'.
        { "价税合计（小写）¥12.00 合计 99.00", { { "amount", "12.00" } }, { { "amount", "99.00" } } },
        { "价税合计(小写)¥12.00 合计 99.00", { { "amount", "12.00" } }, { { "amount", "12.00" } } },
        { "价税合计(含税) ¥12.00 合计 99.00 8.00", { { "amount", "8.00" } }, { { "amount", "12.00" } } },
        { "发票金额(大写)：￥ 7.00 合计 30.00 5.00", { { "amount", "5.00" } }, { { "amount", "7.00" } } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(extract_fields_from_pdf_text(c.text), c.baiwang) << c.text;
        EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text(c.text), c.direct) << c.text;
    }
}

TEST(ProviderPdfFields, EachFamilyWritesItsRecordInItsOwnKeyOrder)
{
    std::string const invoice = "发票代码:031001900111 发票号码: 24112000000012345678 开票日期:2024/1/5 "
                                "购买方名称:甲公司 销售方名称:乙公司 价税合计 ¥1,100.00";
    EXPECT_EQ(extract_fields_from_pdf_text(invoice).dump(),
        R"({"seller":"乙公司","purchaser":"甲公司","amount":"1100.00","invoice_date":"2024-01-05",)"
        R"("invoice_number":"24112000000012345678","invoice_code":"031001900111"})");
    EXPECT_EQ(extract_direct_invoice_fields_from_pdf_text(invoice).dump(),
        R"({"invoice_number":"24112000000012345678","invoice_code":"031001900111","seller":"乙公司",)"
        R"("purchaser":"甲公司","amount":"1100.00","invoice_date":"2024-01-05"})");
}

}
}
