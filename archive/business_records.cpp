#include "archive/business_records.h"

#include "core/unicode.h"
#include "extract/invoice_fields.h"

#include <array>

namespace tallywick::archive {

namespace {

bool contains_any(std::string const& text, std::initializer_list<std::string_view> words)
{
    for (auto word : words) {
        if (text.find(word) != std::string::npos)
            return true;
    }
    return false;
}

}

std::string canonical_artifact_role(core::Json const& fields, std::string_view file_name)
{
    std::string type = core::unicode_lower(extract::field_text(fields, "Type"));
    std::string evidence = core::unicode_lower(type + " " + std::string(file_name));
    if (contains_any(evidence, { "住宿水单", "水单", "folio", "酒店账单" }))
        return "hotel_folio";
    bool ride = contains_any(evidence, { "打车", "滴滴", "高德", "约车", "ride" });
    core::Json const* flag = core::json_member(fields, "_is_itinerary");
    bool itinerary = (flag != nullptr && extract::is_truthy(*flag))
        || contains_any(evidence, { "行程单", "行程报销单", "itinerary" });
    if (ride && itinerary)
        return "ride_itinerary";
    if (ride)
        return "ride_invoice";
    if (contains_any(evidence, { "住宿", "hotel" }))
        return "hotel_invoice";
    return "invoice";
}

std::string build_business_record_key(std::string_view invoice_code, std::string_view invoice_number,
    core::Json const& fields, std::string_view file_name)
{
    return core::python_strip(invoice_code) + "_" + core::python_strip(invoice_number)
        + "::" + canonical_artifact_role(fields, file_name);
}

std::string record_business_success(core::Json& records, std::string_view invoice_code,
    std::string_view invoice_number, core::Json const& fields, std::string_view file_name, std::string_view date,
    std::string_view amount)
{
    if (!records.is_object())
        records = core::Json::object();
    std::string key = build_business_record_key(invoice_code, invoice_number, fields, file_name);
    records[key] = core::Json {
        { "file", std::string(file_name) },
        { "date", date.empty() ? extract::field_text(fields, "Date") : std::string(date) },
        { "amount", amount.empty() ? extract::field_text(fields, "Amount") : std::string(amount) },
        { "artifact_role", canonical_artifact_role(fields, file_name) },
    };
    return key;
}

}
