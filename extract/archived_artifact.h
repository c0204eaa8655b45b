#pragma once

#include "core/decimal.h"
#include "core/json.h"
#include "extract/document_identity.h"
#include "extract/document_types.h"
#include "extract/frozen_json.h"

#include <date/date.h>

#include <optional>
#include <set>
#include <string>

namespace tallywick::extract {

// One archived file as pairing sees it.
class ArchivedArtifact {
public:
    struct Values {
        DocumentIdentity identity;
        std::string role; // "ride_invoice", "ride_itinerary", "hotel_invoice", "hotel_folio", ...
        std::string path;
        std::string filename;
        std::string document_type { "其他" }; // free text, normalised on construction
        std::optional<core::Decimal> amount;
        std::optional<date::year_month_day> business_date;
        std::string seller;
        std::string provider;
        std::set<std::string> merchant_tokens;
        std::string extension;
    };

    // Throws RecordTypeError for a business date that is not a calendar day.
    explicit ArchivedArtifact(Values values, FrozenJson legacy_payload = nullptr);

    // path/filename from the same keys; type from "type" else "Type"; amount from
    // "amount" when present (even empty) else "Amount"; date from "date" when present
    // else "Date"; seller from "seller" else "Seller"; extension from "ext".
    static ArchivedArtifact from_legacy(core::Json const& payload, DocumentIdentity identity, std::string role,
        std::string provider = {}, std::set<std::string> merchant_tokens = {});

    // The rebuilt payload, or path, filename, type, amount, date, seller, provider, ext.
    core::Json to_legacy() const;

    DocumentIdentity const& identity() const { return m_identity; }
    std::string const& role() const { return m_role; }
    std::string const& path() const { return m_path; }
    std::string const& filename() const { return m_filename; }
    DocumentType document_type() const { return m_document_type; }
    std::optional<core::Decimal> const& amount() const { return m_amount; }
    std::optional<date::year_month_day> const& business_date() const { return m_business_date; }
    std::string const& seller() const { return m_seller; }
    std::string const& provider() const { return m_provider; }
    std::set<std::string> const& merchant_tokens() const { return m_merchant_tokens; }
    std::string const& extension() const { return m_extension; }
    FrozenJson const& legacy_payload() const { return m_legacy_payload; }

    friend bool operator==(ArchivedArtifact const& a, ArchivedArtifact const& b);

private:
    DocumentIdentity m_identity;
    std::string m_role;
    std::string m_path;
    std::string m_filename;
    DocumentType m_document_type;
    std::optional<core::Decimal> m_amount;
    std::optional<date::year_month_day> m_business_date;
    std::string m_seller;
    std::string m_provider;
    std::set<std::string> m_merchant_tokens;
    std::string m_extension;
    FrozenJson m_legacy_payload;
};

}
