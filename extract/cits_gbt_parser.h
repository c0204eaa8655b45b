#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>
#include <string>
#include <string_view>

// Documents of the corporate travel agency CITS GBT: service-fee and flight invoices
// (a service number "SCCT…"), hotel itineraries and personal flight itineraries.
namespace tallywick::extract {

// The purchaser when the document names none that the run knows: the company
// setting when the document names it; else this name when the document names it (or
// "LANCHE"); else "个人".
inline constexpr std::string_view CITS_DEFAULT_PURCHASER = "岚澈投资有限公司";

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
