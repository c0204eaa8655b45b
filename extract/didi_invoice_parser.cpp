/*
 * Reads a ride invoice's first page into a field record. The file name is checked before the PDF
 * text is requested; then all six marks, the number, date, amount and both names must be found. A
 * miss at any step gives nullopt, so no partial record is returned.
 */
#include "extract/didi_invoice_parser.h"

#include "core/logging.h"
#include "core/regex.h"
#include "extract/parser_text.h"

#include <array>

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

std::optional<core::Json> try_extract_didi_invoice_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    if (!contains(document.path().filename().string(), "滴滴电子发票"))
        return std::nullopt;
    EmbeddedPdfText const& embedded = document.embedded();
    if (!embedded.error.empty()) {
        core::log_warning("Local Didi PDF fallback failed to read text: " + embedded.error);
        return std::nullopt;
    }
    if (embedded.pages.empty())
        return std::nullopt;
    // Not normalised: the full-width marks are matched as printed.
    std::string const& text = document.first_page_text();
    constexpr std::array<std::string_view, 6> MARKS { "电子发票（普通发票）", "旅客运输服务", "发票号码", "开票日期",
        "价税合计", "滴滴" };
    for (std::string_view mark : MARKS) {
        if (!contains(text, mark))
            return std::nullopt;
    }
    static Regex const number(R"(发票号码[:：]\s*(\d{8,}))");
    static Regex const issued(R"(开票日期[:：]\s*(\d{4})年(\d{1,2})月(\d{1,2})日)");
    // Anchored to （小写）, the total written in figures, so other amounts on the page are not picked
    // up.
    static Regex const amount(R"(（小写）\s*[¥￥]?\s*(\d+\.\d{2}))");
    static Regex const name(R"(名称[:：]\s*([^\n]*))");
    auto n = number.search(text);
    auto d = issued.search(text);
    auto a = amount.search(text);
    if (!n || !d || !a)
        return std::nullopt;
    std::string date = ymd(d->group(1), d->group(2), d->group(3));
    auto names = name.find_all(text);
    if (date.empty() || names.size() < 2)
        return std::nullopt;
    // The two parties are told apart only by order: the first 名称 is the purchaser, the second the
    // seller. Fewer than two names were rejected above, which makes both indexes valid.
    std::string purchaser = strip(names[0].group(1));
    std::string seller_line = strip(names[1].group(1));
    if (purchaser.empty() || seller_line.empty() || !contains(seller_line, "滴滴"))
        return std::nullopt;
    return fields_record(true, date, purchaser, "滴滴出行", std::string(a->group(1)), "", std::string(n->group(1)), "打车");
}

}
