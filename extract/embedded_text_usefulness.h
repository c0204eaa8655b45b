#pragma once

#include <string_view>

namespace tallywick::extract {

// Whether a PDF's own text is good enough to give the chat model instead of an OCR
// call: long enough, with invoice or hotel-folio markers, and an amount or a date.
bool looks_like_useful_embedded_pdf_text(std::string_view text);

}
