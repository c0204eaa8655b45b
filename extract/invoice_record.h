// extract/: the domain records of a document (invoice fields, records, route and
// identity), document types, processed records, purchaser rules, and routing and
// renaming of accepted documents.
#pragma once

#include "core/decimal.h"
#include "core/json.h"
#include "extract/document_identity.h"
#include "extract/document_types.h"
#include "extract/frozen_json.h"
#include "extract/route_info.h"

#include <date/date.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tallywick::extract {

// The typed view of one invoice fields record: it rejects what cannot be one and
// offers the exact amount and the calendar date. Built from a mapping, it keeps a
// frozen copy of it and hands that mapping back unchanged.
class InvoiceRecord {
public:
    struct Values {
        DocumentIdentity identity;
        bool is_invoice { true };
        std::optional<date::year_month_day> invoice_date;
        std::string purchaser;
        std::string seller;
        std::optional<core::Decimal> amount;
        std::string invoice_code;
        std::string invoice_number;
        std::string document_type { "其他" }; // free text, normalised on construction
        std::string category { "其他" };
        RouteInfo route;
        std::set<std::string> flags; // "itinerary", "folio", "cwt_cancellation"
    };

    // Throws RecordTypeError for an invoice date that is not a calendar day.
    explicit InvoiceRecord(Values values, FrozenJson legacy_payload = nullptr);

    // The payload must be a mapping ("Legacy invoice payload must be a mapping");
    // a boolean Amount throws as parse_amount does.
    static InvoiceRecord from_legacy(core::Json const& payload, DocumentIdentity identity);

    // With a legacy payload: an independent copy equal to it. Without: the twelve
    // standard keys in order, plus the flag keys that are set.
    core::Json to_legacy() const;

    DocumentIdentity const& identity() const { return m_identity; }
    bool is_invoice() const { return m_is_invoice; }
    std::optional<date::year_month_day> const& invoice_date() const { return m_invoice_date; }
    std::string const& purchaser() const { return m_purchaser; }
    std::string const& seller() const { return m_seller; }
    std::optional<core::Decimal> const& amount() const { return m_amount; }
    std::string const& invoice_code() const { return m_invoice_code; }
    std::string const& invoice_number() const { return m_invoice_number; }
    DocumentType document_type() const { return m_document_type; }
    std::string const& category() const { return m_category; }
    RouteInfo const& route() const { return m_route; }
    std::set<std::string> const& flags() const { return m_flags; }
    bool has_flag(std::string const& flag) const { return m_flags.contains(flag); }
    FrozenJson const& legacy_payload() const { return m_legacy_payload; }

    // The legacy payload takes no part in equality, nor in the printed form.
    friend bool operator==(InvoiceRecord const& a, InvoiceRecord const& b);
    std::string describe() const;

private:
    DocumentIdentity m_identity;
    bool m_is_invoice { true };
    std::optional<date::year_month_day> m_invoice_date;
    std::string m_purchaser;
    std::string m_seller;
    std::optional<core::Decimal> m_amount;
    std::string m_invoice_code;
    std::string m_invoice_number;
    DocumentType m_document_type;
    std::string m_category;
    RouteInfo m_route;
    std::set<std::string> m_flags;
    FrozenJson m_legacy_payload;
};

// The boundary every extraction result passes (local parsers and model tracks): a
// validated, independent copy of the result with the same keys and values. The
// identity comes from the document's path and its source record (possibly empty).
// No result (or null) gives none; a result that is not a mapping throws
// RecordTypeError.
std::optional<core::Json> adapt_extraction_result(std::optional<core::Json> const& result,
    std::filesystem::path const& document_path, core::Json const& document_context);

// The identity adapt_extraction_result builds.
DocumentIdentity extraction_result_identity(std::filesystem::path const& document_path,
    core::Json const& document_context);

}
