#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>

// Where harvesting hands a message body to the receipt renderer: some invoice
// platforms write the invoice's facts into the mail text instead of attaching a file,
// and such a body is turned into a small PDF that is staged like an attachment.
namespace tallywick::mail {

// What harvesting knows of one message when it asks for a body receipt.
struct BodyReceiptInput {
    std::string_view email_id;
    std::string_view subject;    // decoded Subject
    std::string_view sender;     // decoded From (display name and address)
    std::string_view body_text;  // text parts and the visible text of HTML parts
    std::string_view raw_date;   // the Date header as written
};

// A rendered receipt: its fields (a fields record, never empty), the generated file
// name ("email_body_receipt_{number}.pdf") and the PDF bytes to stage.
struct BodyReceipt {
    core::Json fields = core::Json::object();
    std::string file_name;
    std::string pdf_bytes;
};

class BodyReceiptRenderer {
public:
    virtual ~BodyReceiptRenderer() = default;
    // Nothing when the body carries no receipt. A rendering failure is thrown and
    // makes the message's processing fail (the message is then unresolved).
    virtual std::optional<BodyReceipt> render(BodyReceiptInput const& input) = 0;
};

// The renderer harvesting uses: recognises the receipt bodies of Baiwang, fpyun,
// 51fapiao and iCloud (body_receipt_fields.h) and renders the canonical receipt PDF
// (body_receipt_pdf.h), which the local probe reads back. Stateless: one instance may
// serve every harvest. Throws BodyReceiptRenderError when MuPDF cannot write.
class EmailBodyReceipts final : public BodyReceiptRenderer {
public:
    std::optional<BodyReceipt> render(BodyReceiptInput const& input) override;
};

// For callers that harvest without body receipts: no body produces one.
class NoBodyReceipts final : public BodyReceiptRenderer {
public:
    std::optional<BodyReceipt> render(BodyReceiptInput const&) override { return std::nullopt; }
};

}
