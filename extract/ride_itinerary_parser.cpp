/*
 * Builds a ride record from a PDF's embedded text, and only when a known seller, an amount and a
 * date are all found. Any gap gives nullopt.
 */
#include "extract/ride_itinerary_parser.h"

#include "core/regex.h"
#include "extract/parser_text.h"

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

std::optional<core::Json> try_extract_ride_itinerary_from_pdf_text(ProbeDocument& document)
{
    // Tested before ocr_text(), whose first use may read the PDF.
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    std::string const& text = document.ocr_text();
    if (!contains(text, "行程单"))
        return std::nullopt;
    std::string upper = ascii_upper(text);
    std::string seller;
    // Order matters: a text naming both services is credited to this one.
    if (contains(text, "高德地图") || contains(upper, "AMAP"))
        seller = "高德地图";
    else if (contains(text, "滴滴") || contains(upper, "DIDI TRAVEL"))
        seller = "滴滴出行";
    else
        return std::nullopt;

    static Regex const total(R"(合计\s*(\d+(?:\.\d{1,2})?)\s*元)");
    std::string amount;
    std::string const compact = remove_whitespace(text); // a match points into it
    // The compact copy catches labels split by blanks: "合 计 12.50 元" fails the pattern, but
    // "合计12.50元" matches.
    if (auto m = total.search(text))
        amount = m->group(1);
    else if (auto m = total.search(compact))
        amount = m->group(1);

    static Regex const trip_time(R"(行程(?:起止)?时间[:：]\s*(20\d{2})[-/年](\d{1,2})[-/月](\d{1,2}))");
    static Regex const trip_dates(R"(行程起止日期[:：]\s*(20\d{2})[-/年](\d{1,2})[-/月](\d{1,2}))");
    static Regex const any_date(R"((20\d{2})[-/年](\d{1,2})[-/月](\d{1,2}))");
    std::string date;
    // Labelled dates are tried before any bare date, which could be some other date on the page. A
    // start and end range gives its start.
    for (Regex const* re : { &trip_time, &trip_dates, &any_date }) {
        if (auto m = re->search(text)) {
            date = ymd(m->group(1), m->group(2), m->group(3));
            break;
        }
    }
    amount = amount.empty() ? "" : two_decimals(amount);
    if (amount.empty() || date.empty())
        return std::nullopt;
    core::Json record = fields_record(false, date, "个人", seller, amount, "", "", "打车");
    record["_is_itinerary"] = true;
    return record;
}

}
