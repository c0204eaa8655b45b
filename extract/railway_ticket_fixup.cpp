/*
 * Corrects a railway e-ticket record from the ticket's text by taking the first date, in text
 * order, that is not labelled as the issue date.
 */
#include "extract/railway_ticket_fixup.h"

#include "core/regex.h"
#include "core/unicode.h"

#include <cstdio>

namespace tallywick::extract {

core::Json reconcile_train_ticket_embedded_fields(core::Json const& record, std::string_view embedded_text)
{
    if (!record.is_object())
        return record;
    if (embedded_text.find("铁路电子客票") == std::string_view::npos || embedded_text.find("发票号码") == std::string_view::npos)
        return record;
    static core::Regex const date(R"((20\d{2})年\s*(\d{1,2})月\s*(\d{1,2})日)");
    for (auto const& match : date.find_all(embedded_text)) {
        // Decoding to code points makes the window 12 characters long and keeps it from cutting a
        // Chinese character in half.
        std::u32string before = core::utf8_to_u32(embedded_text.substr(0, match.start()));
        std::u32string window = before.substr(before.size() > 12 ? before.size() - 12 : 0);
        if (core::u32_to_utf8(window).find("开票日期") != std::string::npos)
            continue;
        int month = std::stoi(std::string(match.group(2)));
        int day = std::stoi(std::string(match.group(3)));
        char travel_date[16];
        // The precision stops the copy after the four year digits, whatever follows them in
        // memory. 2024, 3 and 5 give "20240305".
        std::snprintf(travel_date, sizeof travel_date, "%.4s%02d%02d", match.group(1).data(), month, day);
        core::Json fixed = record;
        fixed["Date"] = travel_date;
        fixed["Departure_Date"] = travel_date;
        fixed["Seller"] = "中国铁路";
        fixed["Type"] = "火车票";
        fixed["category"] = "火车票";
        return fixed;
    }
    // With no date, or only issue dates, the record stays as it was.
    return record;
}

}
