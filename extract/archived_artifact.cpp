/*
 * Converts between loosely keyed legacy JSON and a typed artifact record. from_legacy() reads the
 * fields, normalises them and keeps a frozen copy of the payload, which to_legacy() returns in
 * preference to rebuilding one. The constructor checks the date on either route.
 */
#include "extract/archived_artifact.h"

#include "extract/invoice_fields.h"

namespace tallywick::extract {

namespace {

// Falls back when the first key yields empty text, not just when it is missing.
std::string text_or(core::Json const& mapping, char const* key, char const* fallback_key)
{
    std::string text = field_text(mapping, key);
    return text.empty() ? field_text(mapping, fallback_key) : text;
}

}

ArchivedArtifact::ArchivedArtifact(Values values, FrozenJson legacy_payload)
    : m_identity(std::move(values.identity))
    , m_role(std::move(values.role))
    , m_path(std::move(values.path))
    , m_filename(std::move(values.filename))
    , m_document_type(normalize_document_type(std::string_view(values.document_type)))
    , m_amount(std::move(values.amount))
    , m_business_date(values.business_date)
    , m_seller(std::move(values.seller))
    , m_provider(std::move(values.provider))
    , m_merchant_tokens(std::move(values.merchant_tokens))
    , m_extension(std::move(values.extension))
    , m_legacy_payload(std::move(legacy_payload))
{
    // No date is allowed; a date that is present must exist in the calendar.
    if (m_business_date && !m_business_date->ok())
        throw RecordTypeError("ArchivedArtifact.business_date must be a calendar date");
}

ArchivedArtifact ArchivedArtifact::from_legacy(core::Json const& payload, DocumentIdentity identity, std::string role,
    std::string provider, std::set<std::string> merchant_tokens)
{
    if (!payload.is_object())
        throw RecordTypeError("Legacy invoice payload must be a mapping");
    Values values;
    values.identity = std::move(identity);
    values.role = std::move(role);
    values.path = field_text(payload, "path");
    values.filename = field_text(payload, "filename");
    values.document_type = text_or(payload, "type", "Type");
    // Here presence decides, unlike text_or: with "amount" empty and "Amount" 88.00, the empty
    // value is parsed and 88.00 ignored. The date follows the same rule.
    values.amount = parse_amount(payload.contains("amount") ? core::json_value(payload, "amount") : core::json_value(payload, "Amount"));
    values.business_date = parse_local_date(payload.contains("date") ? core::json_value(payload, "date") : core::json_value(payload, "Date"));
    values.seller = text_or(payload, "seller", "Seller");
    values.provider = std::move(provider);
    values.merchant_tokens = std::move(merchant_tokens);
    values.extension = field_text(payload, "ext");
    return ArchivedArtifact(std::move(values), freeze_legacy_value(payload));
}

core::Json ArchivedArtifact::to_legacy() const
{
    // The original payload comes back with its own spelling and keys, so a provider or role given
    // to from_legacy() is not added to it.
    if (m_legacy_payload)
        return thaw_legacy_value(m_legacy_payload);
    // Identity, role and merchant tokens have no key here and are lost on this route.
    core::Json out = core::Json::object();
    out["path"] = m_path;
    out["filename"] = m_filename;
    out["type"] = std::string(m_document_type.name());
    out["amount"] = format_amount(m_amount);
    out["date"] = format_date(m_business_date);
    out["seller"] = m_seller;
    out["provider"] = m_provider;
    out["ext"] = m_extension;
    return out;
}

bool operator==(ArchivedArtifact const& a, ArchivedArtifact const& b)
{
    // The legacy payload is left out, so two equal artifacts can still give different to_legacy()
    // results.
    return a.m_identity == b.m_identity && a.m_role == b.m_role && a.m_path == b.m_path && a.m_filename == b.m_filename
        && a.m_document_type == b.m_document_type && a.m_amount == b.m_amount
        && a.m_business_date == b.m_business_date && a.m_seller == b.m_seller && a.m_provider == b.m_provider
        && a.m_merchant_tokens == b.m_merchant_tokens && a.m_extension == b.m_extension;
}

}
