/*
 * Prints HTML invoices to PDF with a browser and checks that the local parsers still find the
 * expected engine and fields. Each PDF is matched to its expectation by file stem, read by two
 * text readers whose output must agree, and then probed without any context.
 */
#include "extract/embedded_pdf_text.h"
#include "extract/local_extraction_probe.h"
#include "tests/support/browser_printed_invoices.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <map>

using namespace tallywick;
using namespace tallywick::extract;

// Another producer's PDFs (Chromium's print, Type 3 CJK glyphs, DOM order) resolve
// with the same fields as the MuPDF-made fixtures.
TEST(BrowserPrintedProbe, ChromiumPrintsResolveLikeTheirLayouts)
{
    test_support::TempDir dir;
    auto pdfs = test_support::browser_print::print_to_pdf(test_support::browser_print::html_invoices(), dir.path());
    // Keyed by file stem; each value holds the engine that must resolve the print and the fields
    // to compare. Fields left out are not checked, such as Type for the seller-first invoice.
    std::map<std::string, std::pair<std::string, std::map<std::string, std::string>>> expected {
        { "browser_einvoice",
            { "local_standard_einvoice_pdf",
                { { "Date", "20250905" }, { "Amount", "88.00" }, { "InvoiceNumber", "25312000000123456789" },
                    { "Purchaser", "上海岚澈投资有限公司" }, { "Seller", "杭州西湖食府餐饮管理有限公司" }, { "Type", "餐饮" } } } },
        { "browser_einvoice_seller_first",
            { "local_standard_einvoice_pdf",
                { { "Date", "20250905" }, { "Amount", "88.00" }, { "InvoiceNumber", "25312000000123456789" },
                    { "Purchaser", "上海岚澈投资有限公司" }, { "Seller", "杭州西湖食府餐饮管理有限公司" } } } },
        { "browser_itinerary", { "local_ride_itinerary_pdf", { { "Amount", "12.50" }, { "Date", "20250903" } } } },
        { "browser_folio",
            { "local_ihg_folio_pdf", { { "Amount", "1288.00" }, { "Date", "20250903" }, { "Purchaser", "张伟" } } } },
    };
    // Checked first so that a print that was not produced fails the test; the loop alone would
    // just skip it.
    ASSERT_EQ(pdfs.size(), expected.size());
    for (auto const& pdf : pdfs) {
        auto const& [engine, fields] = expected.at(pdf.stem().string());
        SCOPED_TRACE(pdf.filename().string());
        // The light content reader decodes the prints as structured text does.
        EXPECT_EQ(read_embedded_pdf_text(pdf).joined(2), read_embedded_pdf_text(pdf, 2, true).joined(2));
        auto probe = probe_local_only(pdf, ProbeContext {});
        // On failure the extracted text is shown, since that is what the parsers had to work with.
        // Stopping here also keeps the field checks from reading a missing result.
        ASSERT_EQ(probe.status, ProbeStatus::Resolved) << read_embedded_pdf_text(pdf).joined(2);
        EXPECT_EQ(probe.engine, engine);
        for (auto const& [key, value] : fields)
            EXPECT_EQ((*probe.result)[key], value) << key;
    }
}
