/*
 * Decides whether text taken from a PDF carries enough of an invoice or hotel bill to be used.
 * Length is tested first, then markers on a lower-cased copy, then an amount or date pattern on
 * the text as given. A mention of a folio tightens the marker test.
 */
#include "extract/embedded_text_usefulness.h"

#include "core/regex.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>

namespace tallywick::extract {

namespace {

// Latin markers must be lower case in both tables, since they are sought in lower-cased text.
constexpr std::array<std::string_view, 12> PRIMARY_MARKERS { "发票", "电子发票", "开票日期", "价税合计", "购买方", "销售方",
    "tax invoice", "invoice number", "invoice code", "buyer", "seller", "purchaser" };
constexpr std::array<std::string_view, 10> HOTEL_MARKERS { "folio no.", "arrival", "departure", "room charge", "balance",
    "结账单", "入住日期", "离店日期", "消费合计", "付款合计" };

bool contains(std::string_view text, std::string_view what)
{
    return text.find(what) != std::string_view::npos;
}

}

bool looks_like_useful_embedded_pdf_text(std::string_view text)
{
    std::string trimmed = core::python_strip(text);
    if (core::code_point_count(trimmed) < 120)
        return false;
    std::string lower = core::unicode_lower(text);
    bool primary = std::any_of(PRIMARY_MARKERS.begin(), PRIMARY_MARKERS.end(), [&](auto m) { return contains(lower, m); });
    auto hotel_hits = std::count_if(HOTEL_MARKERS.begin(), HOTEL_MARKERS.end(), [&](auto m) { return contains(lower, m); });
    bool hotel_layout = hotel_hits >= 3;
    if (!primary && !hotel_layout)
        return false;
    static core::Regex const amount(R"([¥￥]?\s*\d{1,8}(?:,\d{3})*\.\d{2})");
    static core::Regex const date(R"(20\d{2}[-/.年]\d{1,2}[-/.月]\d{1,2}|\d{2}/\d{2}/\d{2})");
    bool amount_or_date = amount.contains(text) || date.contains(text);
    // A folio without either invoice phrase needs three different hotel markers, so a lone "buyer"
    // or "balance" does not get it through.
    if (contains(lower, "folio") && !contains(lower, "tax invoice") && !contains(text, "电子发票"))
        return hotel_layout && amount_or_date;
    return (primary || hotel_layout) && amount_or_date;
}

}
