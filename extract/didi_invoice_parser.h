#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>

namespace tallywick::extract {

// DiDi's ride invoices, recognised by their file name and six marks of the first
// page. The seller is always "滴滴出行", whatever the seller line says.
std::optional<core::Json> try_extract_didi_invoice_from_pdf_text(ProbeDocument& document);

}
