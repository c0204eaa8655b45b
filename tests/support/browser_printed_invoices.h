#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Invoices as another producer writes them: HTML pages printed to PDF by the system's
// Chromium (headless, no network, a fresh profile). Skia writes CJK text as Type 3
// glyph fonts and orders text by the page's DOM, not by position.
namespace tallywick::test_support::browser_print {

struct HtmlInvoice {
    std::string name; // file name stem
    std::string html;
};

// The HTML of the layouts the probe reads: an all-electronic e-invoice (two variants),
// a ride itinerary and a hotel folio.
std::vector<HtmlInvoice> html_invoices();

// Prints each page into `folder` as "<name>.pdf" with one browser run per page;
// returns the PDFs' paths. Throws std::runtime_error when Chromium fails.
std::vector<std::filesystem::path> print_to_pdf(std::vector<HtmlInvoice> const& pages, std::filesystem::path const& folder);

}
