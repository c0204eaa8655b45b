#pragma once

#include "core/json.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

// What the program knows of the e-invoice services whose mailed links lead, directly
// or after a short API exchange, to the invoice file itself ("direct-invoice"
// families). No network access here: family recognition, expected fields from the
// mail and link, grouping, download kinds, and fields of invoice XML and PDF text.
namespace tallywick::providers {

inline constexpr std::array<std::string_view, 7> DIRECT_INVOICE_FAMILIES {
    "chinatax_direct_invoice",
    "bwjf_signed_invoice",
    "fpyun_direct_invoice",
    "nuonuo_scan_invoice",
    "pdd_direct_invoice",
    "jdcloud_direct_invoice",
    "kpbyd_direct_invoice",
};

bool is_direct_invoice_family(std::string_view family);

// The first family in table order whose link shape fits; empty when none does.
std::string infer_direct_invoice_family(std::string_view url);
bool is_direct_invoice_family_url(std::string_view url);

// The primary URL, then the extras: trimmed, empty ones and exact repeats dropped.
std::vector<std::string> collect_direct_invoice_candidate_urls(std::string_view primary_url,
    std::vector<std::string> const& extra_urls = {});

// {invoice_number, seller, invoice_date ("YYYY-MM-DD"), preferred_kind}: non-empty
// texts only; preferred_kind is always present ("pdf" unless the link says "xml" or
// "ofd").
core::Json extract_direct_invoice_email_fields(std::string_view body_text = "", std::string_view url = "",
    std::string_view subject = "");

// The parts of the expected fields that one mail's body and subject decide, read once
// per mail: every link of a mail shares them, and a hostile mail can carry a large body
// and hundreds of links. Each link then adds only what its own URL says.
struct DirectInvoiceMailFacts {
    std::string subject_number; // "发票号码…" in the subject
    std::string text_number;    // first standalone 20-digit run in subject + " " + body
    std::string subject_seller; // from the subject's seller patterns, as a token
    std::string mail_date;      // labelled body date, else the dates of body and subject
};
DirectInvoiceMailFacts read_direct_invoice_mail_facts(std::string_view body_text = "", std::string_view subject = "");

// The same record as extract_direct_invoice_email_fields(body_text, url, subject) for the
// body and subject the facts were read from, at the cost of the URL alone.
core::Json extract_direct_invoice_email_fields(DirectInvoiceMailFacts const& mail, std::string_view url);

// "<family>:<mail id>:<number>", ":<seller>", ":<mail id>", ":<number>", the sorted
// URLs joined with "|", or ":unknown"; the family defaults to "direct_invoice".
std::string build_direct_invoice_group_key(std::string_view family = "", std::string_view email_id = "",
    core::Json const& expected_fields = core::Json::object(), std::vector<std::string> const& candidate_urls = {});

// "pdf", "xml", "ofd" or "".
std::string infer_direct_download_kind(std::string_view url = "", std::string_view content_type = "",
    std::string_view content_disposition = "", std::string_view filename = "");

// {invoice_number, invoice_code, seller, purchaser, amount, invoice_date, item_name}:
// non-empty texts only. Malformed or refused XML still gets the text fallbacks;
// input over the size cap gives an empty record.
core::Json parse_direct_invoice_xml_fields(std::string_view xml_bytes);

// The same record without item_name, from PDF text as extracted.
core::Json extract_direct_invoice_fields_from_pdf_text(std::string_view text);

}
