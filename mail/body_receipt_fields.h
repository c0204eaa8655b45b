#pragma once

#include "core/json.h"

#include <string_view>

// Reading the invoice facts some platforms write into the mail text instead of (or
// besides) attaching a file: Baiwang, fpyun ("发票云"), 51fapiao and Apple's iCloud
// receipts.
namespace tallywick::mail {

// A body shorter than this (whitespace around it stripped, in characters) carries no
// receipt, whatever labels it holds.
inline constexpr size_t BODY_RECEIPT_MIN_CHARS = 40;

// The receipt's fields record ("is_invoice" true, "Date" YYYYMMDD, "Purchaser",
// "Seller", "Amount" with two decimals, "InvoiceCode" empty, "InvoiceNumber" of 8 to
// 20 digits, "Type" and "category" from the seller's name, empty travel fields), or an
// empty object when the message carries none. The recognisers are tried in the order
// Baiwang, fpyun, 51fapiao, iCloud on "subject\nsender\nbody"; the first that finds
// every piece it needs wins. `sender` is the decoded From header, `email_date` the
// Date header as written. Never throws for unmatched or hostile text.
core::Json parse_email_body_receipt_fields(std::string_view subject, std::string_view sender,
    std::string_view body_text, std::string_view email_date);

}
