#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>

namespace tallywick::extract {

// The canonical PDF this program renders from a receipt written in a mail body.
// Honoured only for documents whose source record says they are such a render
// (`source_kind` "email_body_receipt"): a stranger's PDF carrying the marker is not
// trusted. Labels are read above the mail excerpt only.
std::optional<core::Json> try_extract_email_body_receipt_from_pdf_text(ProbeDocument& document);

}
