// The gate over pages as users receive them: provider and store pages printed to PDF
// by the system's Chromium (CJK text as Type 3 glyphs, text in DOM order).

#include "archive/document_acceptance_service.h"

#include "tests/support/browser_printed_invoices.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

using namespace tallywick::archive;
using tallywick::core::Json;
using tallywick::test_support::TempDir;
namespace browser_print = tallywick::test_support::browser_print;

namespace {

// Wraps a fragment in a complete page. The charset keeps the Chinese text from being misread, and
// the font list names CJK families for the browser to draw it with.
std::string page(std::string body)
{
    return R"(<!doctype html><html><head><meta charset="utf-8"><style>
body{font-family:"Noto Sans CJK SC","Noto Serif CJK SC",sans-serif;font-size:14px;margin:32px}
button{padding:6px 18px;margin:4px}</style></head><body>)"
        + body + "</body></html>";
}

}

TEST(DocumentAcceptanceBrowserPrints, WrapperAndUtilityPagesAreRefusedTheInvoiceAccepted)
{
    TempDir dir;
    std::vector<browser_print::HtmlInvoice> pages = {
        { "baiwang_preview", page("<h2>发票预览</h2><div><button>下载PDF文件</button><button>下载OFD文件</button>"
                                  "<button>下载XML文件</button></div><footer><a>关于百望</a> 客服热线 400-000-0000</footer>") },
        { "itunes_redirect", page("<h1>Connecting to the iTunes Store.</h1><p>If you don&rsquo;t have iTunes, "
                                  "<a>download it for free</a>.</p>") },
        { "ptyun_marketing", page("<h1>票通云</h1><p>发票链接一键分享，多维链接管理，助力企业提升运营效率。</p>") },
    };
    // The real invoice is appended after the three refused pages, which puts it at index 3, in
    // step with the last entry of the case table below.
    for (auto const& invoice : browser_print::html_invoices()) {
        if (invoice.name == "browser_einvoice")
            pages.push_back(invoice);
    }
    auto printed = browser_print::print_to_pdf(pages, dir.path());
    // The loop below uses one index for pages, printed files and cases, so a missing print has to
    // stop the test here instead of pairing a file with the wrong expectation.
    ASSERT_EQ(printed.size(), pages.size());

    struct Case {
        std::string family;
        std::string reason;
    };
    Case const cases[] = {
        { "baiwang", "BAIWANG_WRAPPER_PAGE" },
        { "", "UTILITY_PAGE_ITUNES_REDIRECT" },
        { "fpyun_direct_invoice", "UTILITY_PAGE_PROVIDER_MARKETING" },
        { "baiwang", "" }, // the real invoice: its labels outweigh any wrapper word
    };
    DocumentAcceptanceService service;
    for (size_t i = 0; i < printed.size(); ++i) {
        SCOPED_TRACE(pages[i].name);
        Json source { { "filename", printed[i].filename().string() } };
        // An empty family leaves the key out of the source altogether, so the iTunes page has to
        // be recognised without any provider hint.
        if (!cases[i].family.empty())
            source["provider_family"] = cases[i].family;
        // Every page is given the same complete, plausible invoice fields. A refusal therefore
        // can't come from missing data; it has to come from the page text and the provider family.
        Json fields { { "is_invoice", true }, { "InvoiceNumber", "25312000000123456789" },
            { "Seller", "杭州西湖食府餐饮管理有限公司" }, { "Amount", "88.00" }, { "Date", "2025-09-05" } };
        std::string path = printed[i].string();
        Json result = service.evaluate(source, fields, path, service.inspect_pdf_health(path));
        EXPECT_EQ(result["reason_code"], cases[i].reason) << result["pdf_preview_excerpt"];
        // An empty reason code and acceptance go together. The health class is "ok" even for the
        // refused pages, because they are well-formed PDFs and are turned away for their content
        // alone.
        EXPECT_EQ(result["accepted"], cases[i].reason.empty());
        EXPECT_EQ(result["pdf_health_class"], "ok");
    }
}
