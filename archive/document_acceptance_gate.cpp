#include "archive/document_acceptance_gate.h"

#include "core/unicode.h"
#include "extract/invoice_fields.h"

namespace tallywick::archive {

namespace {

std::string without(std::string text, std::initializer_list<std::string_view> pieces)
{
    for (auto piece : pieces) {
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
            text.erase(at, piece.size());
    }
    return text;
}

std::string or_unknown(std::string text) { return text.empty() ? std::string("未知") : text; }

}

std::optional<core::Json> normalized_snapshot(core::Json const& fields)
{
    if (!fields.is_object() || fields.empty())
        return std::nullopt;
    core::Json snapshot = core::Json::object();
    std::string date = extract::field_text(fields, "Date");
    auto day = extract::parse_local_date(std::string_view(date));
    snapshot["Date"] = day ? extract::format_date(day)
                           : or_unknown(core::python_strip(without(date, { "/", "-", "年", "月", "日" })));
    std::string amount = extract::field_text(fields, "Amount");
    auto exact = extract::parse_amount(std::string_view(amount));
    snapshot["Amount"] = exact ? extract::format_amount(exact)
                               : or_unknown(core::python_strip(without(amount, { ",", "¥", "￥", "元", " " })));
    for (char const* key : { "Purchaser", "Seller", "Type" })
        snapshot[key] = extract::field_text(fields, key);
    for (char const* key : { "InvoiceCode", "InvoiceNumber" })
        snapshot[key] = core::python_strip(extract::field_text(fields, key));
    core::Json const* flag = core::json_member(fields, "is_invoice");
    snapshot["is_invoice"] = flag != nullptr ? *flag : core::Json(true);
    return snapshot;
}

void write_canonical_fields(core::Json& fields, std::optional<core::Json> const& snapshot)
{
    if (!snapshot)
        return;
    for (char const* key : { "Date", "Amount", "Purchaser", "Seller", "InvoiceCode", "InvoiceNumber" })
        fields[key] = (*snapshot)[key];
}

}
