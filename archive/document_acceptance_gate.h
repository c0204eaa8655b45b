#pragma once

#include "core/json.h"

#include <optional>
#include <string>

namespace tallywick::archive {

// The canonical values of a fields record: Date as "YYYYMMDD" when it reads as a
// date, else without "/", "-", "年", "月", "日"; Amount as the exact amount when it
// reads as one, else without ",", "¥", "￥", "元" and blanks (each "未知" when
// nothing is left); trimmed code and number, purchaser, seller and type as they are,
// is_invoice as given (true when absent). None for absent or empty fields.
std::optional<core::Json> normalized_snapshot(core::Json const& fields);

// Copies Date, Amount, Purchaser, Seller, InvoiceCode and InvoiceNumber of the
// snapshot into the fields; nothing without a snapshot.
void write_canonical_fields(core::Json& fields, std::optional<core::Json> const& snapshot);

// The gate every resolved document passes before it is filed: it looks at the
// document's own text and the facts the mail promised, and accepts it or names a
// rejection reason and retention bucket. Its results are mappings {accepted,
// reason_code, bucket, message, provider_family, ...}. The product's gate is
// DocumentAcceptanceService (document_acceptance_service.h).
class DocumentAcceptanceGate {
public:
    virtual ~DocumentAcceptanceGate() = default;
    // The PDF's health record; an empty object when there is none (not a PDF).
    virtual core::Json inspect_pdf_health(std::string const& path) = 0;
    virtual core::Json evaluate(core::Json const& source_record, core::Json const& fields, std::string const& path,
        core::Json const& pdf_health) = 0;
    // Plain text of the first page(s); empty when it cannot be read.
    virtual std::string preview_text(std::string const& path) = 0;
};

}
