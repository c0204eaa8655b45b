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
    snapshot["Date"] = or_unknown(core::python_strip(
        without(extract::field_text(fields, "Date"), { "/", "-", "年", "月", "日" })));
    snapshot["Amount"] = or_unknown(core::python_strip(
        without(extract::field_text(fields, "Amount"), { ",", "¥", "￥", "元", " " })));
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

core::Json PassThroughAcceptanceGate::inspect_pdf_health(std::string const&) { return core::Json::object(); }

core::Json PassThroughAcceptanceGate::evaluate(core::Json const& source_record, core::Json const&,
    std::string const&, core::Json const& pdf_health)
{
    core::Json expected = core::Json::object();
    if (auto const* given = core::json_member(source_record, "provider_expected_fields"); given && given->is_object())
        expected = *given;
    return core::Json {
        { "accepted", true },
        { "reason_code", "" },
        { "bucket", "" },
        { "message", "" },
        { "provider_family", core::unicode_lower(core::python_strip(extract::field_text(source_record, "provider_family"))) },
        { "expected_fields", expected },
        { "pdf_preview_excerpt", "" },
        { "pdf_health_class", core::json_string(pdf_health, "pdf_health_class") },
    };
}

std::string PassThroughAcceptanceGate::preview_text(std::string const&) { return {}; }

}
