/*
 * Checks an untyped fields record by building a typed InvoiceRecord from it, then hands the
 * mapping back. adapt_extraction_result drives this: it derives an identity from the path and the
 * source record, from_legacy parses the fields and freezes the payload, and to_legacy thaws that
 * frozen copy. The parsed values serve the checks, the accessors, equality and the printed form,
 * but do not alter the returned mapping. A record built without a payload is written out from its
 * typed members instead.
 */
#include "extract/invoice_record.h"

#include "extract/invoice_fields.h"

#include <sstream>

namespace tallywick::extract {

namespace {

// The keys stand in order of preference. Since field_text gives "" for falsy values, a key holding
// null or 0 is passed over just like an absent one.
std::string first_text(core::Json const& mapping, std::initializer_list<char const*> keys)
{
    for (char const* key : keys) {
        std::string text = field_text(mapping, key);
        if (!text.empty())
            return text;
    }
    return {};
}

}

// The document type is normalised on the way in, while the category is stored as given, so the two
// can differ even when both came from the same text.
InvoiceRecord::InvoiceRecord(Values values, FrozenJson legacy_payload)
    : m_identity(std::move(values.identity))
    , m_is_invoice(values.is_invoice)
    , m_invoice_date(values.invoice_date)
    , m_purchaser(std::move(values.purchaser))
    , m_seller(std::move(values.seller))
    , m_amount(std::move(values.amount))
    , m_invoice_code(std::move(values.invoice_code))
    , m_invoice_number(std::move(values.invoice_number))
    , m_document_type(normalize_document_type(std::string_view(values.document_type)))
    , m_category(std::move(values.category))
    , m_route(std::move(values.route))
    , m_flags(std::move(values.flags))
    , m_legacy_payload(std::move(legacy_payload))
{
    // A year_month_day can hold 2025-02-30, so ok() has to be asked. Text dates from from_legacy
    // were already tested in checked_day; this catches Values filled in directly.
    if (m_invoice_date && !m_invoice_date->ok())
        throw RecordTypeError("InvoiceRecord.invoice_date must be a calendar date");
}

InvoiceRecord InvoiceRecord::from_legacy(core::Json const& payload, DocumentIdentity identity)
{
    if (!payload.is_object())
        throw RecordTypeError("Legacy invoice payload must be a mapping");
    Values values;
    values.identity = std::move(identity);
    // The flags follow truthiness: 1 and even the text "false" set one, while 0 and "" do not.
    if (is_truthy(core::json_value(payload, "_is_itinerary")))
        values.flags.insert("itinerary");
    if (is_truthy(core::json_value(payload, "_is_folio")))
        values.flags.insert("folio");
    if (is_truthy(core::json_value(payload, "_cwt_cancellation")))
        values.flags.insert("cwt_cancellation");
    values.is_invoice = is_invoice_flag(payload);
    // An unreadable date or amount becomes none and does not stop the record. With "Date" set to
    // "soon", invoice_date is empty, yet to_legacy still returns "soon".
    values.invoice_date = parse_local_date(core::json_value(payload, "Date"));
    values.amount = parse_amount(core::json_value(payload, "Amount"));
    values.purchaser = field_text(payload, "Purchaser");
    values.seller = field_text(payload, "Seller");
    values.invoice_code = field_text(payload, "InvoiceCode");
    values.invoice_number = field_text(payload, "InvoiceNumber");
    values.document_type = field_text(payload, "Type");
    // Without a category the raw Type text is used, before any normalisation; only when both are
    // empty does the default below apply.
    values.category = first_text(payload, { "category", "Type" });
    if (values.category.empty())
        values.category = "其他";
    values.route = RouteInfo(parse_local_date(core::json_value(payload, "Departure_Date")), field_text(payload, "Departure_City"),
        field_text(payload, "Destination_City"));
    // Frozen from the payload rather than from the parsed values, so keys this class does not know
    // survive the round trip.
    return InvoiceRecord(std::move(values), freeze_legacy_value(payload));
}

core::Json InvoiceRecord::to_legacy() const
{
    if (m_legacy_payload)
        return thaw_legacy_value(m_legacy_payload);
    // Dates and amounts are written as strings, with "" for none. Flag keys appear only when set,
    // so an absent one means false.
    core::Json out = core::Json::object();
    out["is_invoice"] = m_is_invoice;
    out["Date"] = format_date(m_invoice_date);
    out["Purchaser"] = m_purchaser;
    out["Seller"] = m_seller;
    out["Amount"] = format_amount(m_amount);
    out["InvoiceCode"] = m_invoice_code;
    out["InvoiceNumber"] = m_invoice_number;
    out["Type"] = std::string(m_document_type.name());
    out["category"] = m_category;
    out["Departure_Date"] = format_date(m_route.departure_date());
    out["Departure_City"] = m_route.departure_city();
    out["Destination_City"] = m_route.destination_city();
    if (has_flag("itinerary"))
        out["_is_itinerary"] = true;
    if (has_flag("folio"))
        out["_is_folio"] = true;
    if (has_flag("cwt_cancellation"))
        out["_cwt_cancellation"] = true;
    return out;
}

// Members are listed by hand, so a new one counts only once it is added here. Amounts are compared
// as parsed: records made from "¥88" and "CNY 88" can be equal although their payloads differ.
bool operator==(InvoiceRecord const& a, InvoiceRecord const& b)
{
    return a.m_identity == b.m_identity && a.m_is_invoice == b.m_is_invoice && a.m_invoice_date == b.m_invoice_date
        && a.m_purchaser == b.m_purchaser && a.m_seller == b.m_seller && a.m_amount == b.m_amount
        && a.m_invoice_code == b.m_invoice_code && a.m_invoice_number == b.m_invoice_number
        && a.m_document_type == b.m_document_type && a.m_category == b.m_category && a.m_route == b.m_route
        && a.m_flags == b.m_flags;
}

std::string InvoiceRecord::describe() const
{
    // Of the identity only document_id is printed, and the route is left out, so two records that
    // print alike may still be unequal.
    std::ostringstream out;
    out << "InvoiceRecord(document_id=" << m_identity.document_id << ", is_invoice=" << (m_is_invoice ? "true" : "false")
        << ", invoice_date=" << format_date(m_invoice_date) << ", purchaser=" << m_purchaser << ", seller=" << m_seller
        << ", amount=" << format_amount(m_amount) << ", invoice_code=" << m_invoice_code
        << ", invoice_number=" << m_invoice_number << ", document_type=" << m_document_type.name()
        << ", category=" << m_category << ", flags=[";
    bool first = true;
    // A std::set iterates in sorted order, so equal flags print the same however they were
    // inserted.
    for (auto const& flag : m_flags) {
        out << (first ? "" : ",") << flag;
        first = false;
    }
    out << "])";
    return out.str();
}

DocumentIdentity extraction_result_identity(std::filesystem::path const& document_path,
    core::Json const& document_context)
{
    // Anything but an object is treated as an empty record. The conditional yields a temporary,
    // which the const reference keeps alive until the function returns.
    core::Json const& context = document_context.is_object() ? document_context : core::Json::object();
    DocumentIdentity identity;
    // An empty path leaves the locator empty. Otherwise "." and ".." are folded by text alone, so
    // "a/../b.pdf" and "b.pdf" give the same locator.
    if (!document_path.empty())
        identity.source_locator = std::filesystem::absolute(document_path).lexically_normal().string();
    identity.source_filename = field_text(context, "original_filename");
    if (identity.source_filename.empty())
        identity.source_filename = document_path.filename().string();
    // The id falls back from the source record's own to the absolute path, then the file name,
    // then a fixed text, so it does not end up empty. The locator and file name must therefore be
    // set before this point.
    identity.document_id = field_text(context, "document_id");
    if (identity.document_id.empty())
        identity.document_id = identity.source_locator;
    if (identity.document_id.empty())
        identity.document_id = identity.source_filename;
    if (identity.document_id.empty())
        identity.document_id = "extraction-result";
    identity.source_message_uid = first_text(context, { "email_id", "source_email_id" });
    identity.source_kind = field_text(context, "source_kind");
    if (identity.source_kind.empty())
        identity.source_kind = "extraction";
    identity.provider_group_key = field_text(context, "provider_group_key");
    return identity;
}

std::optional<core::Json> adapt_extraction_result(std::optional<core::Json> const& result,
    std::filesystem::path const& document_path, core::Json const& document_context)
{
    // Null has to leave here, because from_legacy throws for it as for every other value that is
    // not a mapping.
    if (!result || result->is_null())
        return std::nullopt;
    auto identity = extraction_result_identity(document_path, document_context);
    return InvoiceRecord::from_legacy(*result, std::move(identity)).to_legacy();
}

}
