#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>
#include <string>
#include <string_view>

// Hotel folios (guest bills printed by the hotel): a generic reading for the chains'
// print formats, and the recurring IHG layout.
namespace tallywick::extract {

// No name check: any document with a folio mark and a hotel mark and no invoice label.
std::optional<core::Json> try_extract_generic_hotel_folio_from_pdf_text(ProbeDocument& document);
// The generic reading first; then the IHG layout (PDF files only).
std::optional<core::Json> try_extract_ihg_folio_from_pdf_text(ProbeDocument& document);

namespace hotel_folio {

// "YYYYMMDD" of the folio's print or departure date, or "".
std::string parse_hotel_folio_date(std::string_view text);
// The folio's total, commas removed, two decimals; zero totals skipped; "" for none.
std::string folio_amount(std::string_view text);

}

}
