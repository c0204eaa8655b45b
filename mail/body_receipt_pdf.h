#pragma once

#include "core/failure.h"
#include "core/json.h"

#include <string>
#include <string_view>

// The canonical receipt PDF: the lines of body_receipt_layout.h written by MuPDF in
// its built-in simplified-Chinese font (Adobe-GB1, referenced, not embedded), Latin
// letters, digits and punctuation in its Helvetica (embedded, a few dozen kilobytes),
// so that every reader places each glyph where its own width says.
namespace tallywick::mail {

// MuPDF could not write the document (out of memory, as a rule). Untyped: harvesting
// reports the message unresolved.
class BodyReceiptRenderError : public core::Failure {
public:
    explicit BodyReceiptRenderError(std::string text)
        : core::Failure("BodyReceiptRenderError", "", "", std::move(text))
    {
    }
};

// The PDF's bytes. They depend on the arguments only: no dates, no producer stamp,
// and a document ID derived from the laid-out text, so the same receipt renders to the
// same bytes in every run and process (its document identity and history key stay
// put). Throws BodyReceiptRenderError.
std::string render_email_body_receipt_pdf_bytes(core::Json const& fields, std::string_view body_text,
    std::string_view source_email_id);

}
