#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>
#include <string>
#include <string_view>

// Documents of the corporate travel agency CITS GBT: service-fee and flight invoices
// (a service number "SCCT…"), hotel itineraries and personal flight itineraries.
namespace tallywick::extract {

// The agency's documents name the traveller's employer loosely. The purchaser is the
// run's company setting when the document names it; else the configured default name
// (ProbeContext, this one unless set) when the document names it (or "LANCHE" for
// this one); else "个人".

std::optional<core::Json> try_extract_cits_gbt_from_pdf_text(ProbeDocument& document);

// The pure rules of the parser; each gives "" when it finds nothing.
namespace cits {

std::string parse_cits_date_to_yyyymmdd(std::string_view text);
std::string extract_cits_total_amount(std::string_view text);
std::string extract_cits_hotel_name(std::string_view text);
// `reference_day` "YYYYMMDD" or "" (then the CITS date rule on the context text).
std::string infer_month_day_date(std::string_view context_text, std::string_view reference_day);
bool looks_like_cits_hotel_itinerary(std::string_view text, std::string_view context_text);
std::string cits_purchaser(std::string_view text, std::string_view company_name,
    std::string_view default_purchaser = CITS_DEFAULT_PURCHASER);

}

}
