#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>

namespace tallywick::extract {

// English invoices of online services ("Invoice #", "Invoice Date:"). Any file:
// there is no name check.
std::optional<core::Json> try_extract_foreign_invoice_from_pdf_text(ProbeDocument& document);

}
