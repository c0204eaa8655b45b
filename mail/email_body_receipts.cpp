/*
 * Turns a mail body into a PDF receipt: fields parsed once supply both the file name and the PDF,
 * and a mail yielding no fields gives no receipt.
 */
#include "mail/body_receipt_seam.h"

#include "mail/body_receipt_fields.h"
#include "mail/body_receipt_layout.h"
#include "mail/body_receipt_pdf.h"

namespace tallywick::mail {

std::optional<BodyReceipt> EmailBodyReceipts::render(BodyReceiptInput const& input)
{
    core::Json fields = parse_email_body_receipt_fields(input.subject, input.sender, input.body_text, input.raw_date);
    if (fields.empty())
        return std::nullopt;
    BodyReceipt receipt;
    receipt.file_name = build_email_body_receipt_filename(input.email_id, fields);
    receipt.pdf_bytes = render_email_body_receipt_pdf_bytes(fields, input.body_text, input.email_id);
    // Moved last, since both calls above read the fields.
    receipt.fields = std::move(fields);
    return receipt;
}

}
