/*
 * Finds the travel date by walking through the printed dates and passing over those labelled as
 * the issue date, then overwrites the date, seller and type fields in a copy of the record.
 */
#include "extract/train_ticket_reconcile.h"

#include "core/regex.h"
#include "core/unicode.h"
#include "extract/parser_text.h"

namespace tallywick::extract {

core::Json reconcile_train_ticket_embedded_fields(core::Json const& record, std::string_view embedded_text)
{
    using parser_text::contains;
    if (!record.is_object() || !contains(embedded_text, "铁路电子客票") || !contains(embedded_text, "发票号码"))
        return record;
    static core::Regex const dated(R"((20\d{2})年\s*(\d{1,2})月\s*(\d{1,2})日)");
    for (auto const& m : dated.find_all(embedded_text)) {
        // The issue date is the one labelled within the twelve characters before it.
        size_t from = m.start() > 48 ? m.start() - 48 : 0; // twelve characters are at most 48 bytes
        std::u32string before = core::utf8_to_u32(embedded_text.substr(from, m.start() - from));
        // In "开票日期:2024年5月1日" the label falls inside this window, so the date is skipped; a label
        // further away does not count.
        std::u32string window = before.substr(before.size() > 12 ? before.size() - 12 : 0);
        if (contains(core::u32_to_utf8(window), "开票日期"))
            continue;
        std::string travel = parser_text::ymd(m.group(1), m.group(2), m.group(3));
        // A date that yields no text does not end the search; the next one is tried.
        if (travel.empty())
            continue;
        core::Json out = record;
        out["Date"] = travel;
        out["Departure_Date"] = travel;
        out["Seller"] = "中国铁路";
        out["Type"] = "火车票";
        out["category"] = "火车票";
        return out;
    }
    return record;
}

}
