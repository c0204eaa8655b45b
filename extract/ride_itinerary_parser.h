#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>

namespace tallywick::extract {

// The trip lists of the Gaode (AMAP) and DiDi platforms: a companion of the ride
// invoices, not an invoice itself (`is_invoice` false, `_is_itinerary` true).
std::optional<core::Json> try_extract_ride_itinerary_from_pdf_text(ProbeDocument& document);

}
