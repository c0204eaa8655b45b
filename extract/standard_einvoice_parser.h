#pragma once

#include "core/json.h"
#include "extract/probe_document.h"

#include <optional>
#include <string>
#include <string_view>

// The national tax e-invoice (both the invoices with an invoice code and the
// all-electronic ones with a 20-digit number). Two readings of the same documents:
// the first for text that keeps labels next to values, the second for text that comes
// out as scattered short lines (labels and values in separate objects, wrapped names,
// two parties side by side).
namespace tallywick::extract {

std::optional<core::Json> try_extract_standard_china_einvoice_from_pdf_text(ProbeDocument& document);
std::optional<core::Json> try_extract_standard_china_einvoice_from_pdf_text_v2(ProbeDocument& document);

// Pure rules on text, shared with the tests.
namespace standard_einvoice {

// "餐饮", "住宿发票", "打车", "过路费" or "其他" from the item markers of the text.
std::string document_type_from_markers(std::string_view text);
// A cleaned party line that can be a company's name.
bool looks_like_company_name(std::string_view cleaned);
// normalize_ocr_compat_text, whitespace removed, a leading "名称" label removed.
std::string clean_party_line(std::string_view line);
// The largest two-decimal total of the text (already OCR-normalised), or "".
std::string total_amount(std::string_view text);

}

}
