#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the program knows of the Baiwang e-invoice platform, without any network
// access: which links and mails belong to it, how one mail's links form a group, the
// invoice facts the mail states, download kinds, fields of downloaded PDF text and
// XML, wrapper pages, and whether a recovered document is the announced one.
//
// Expected-fields (and recovered-fields) records are objects with up to six non-empty
// text members: seller, purchaser (white space removed), amount ("12.30"),
// invoice_date ("YYYY-MM-DD"), invoice_number and invoice_code (digits).
namespace tallywick::providers {

inline constexpr char BAIWANG_FAMILY[] = "baiwang";

bool is_baiwang_family_url(std::string_view url, std::string_view sender_addr = "", std::string_view subject = "");

// What one mail's sender and subject say for the family test, read once per mail: a
// sender or subject that names the platform makes every link of the mail Baiwang's,
// and a hostile mail can carry a long subject and hundreds of links.
struct BaiwangMailFacts {
    bool marks_family { false };
};
BaiwangMailFacts read_baiwang_mail_facts(std::string_view sender_addr = "", std::string_view subject = "");
// The same answer as is_baiwang_family_url(url, sender_addr, subject) for the sender and
// subject the facts were read from, at the cost of the URL alone.
bool is_baiwang_family_url(std::string_view url, BaiwangMailFacts const& mail);

// The primary URL, then the extras: trimmed, empty ones and exact repeats dropped.
std::vector<std::string> collect_baiwang_candidate_urls(std::string_view primary_url,
    std::vector<std::string> const& extra_urls = {});

// "baiwang:<mail id>", else "baiwang:" + the sorted candidate URLs joined with "|",
// else "baiwang:unknown".
std::string build_baiwang_group_key(std::string_view email_id = "", std::vector<std::string> const& candidate_urls = {});

// Reads the body alone, so one reading serves every link of a mail.
core::Json extract_baiwang_email_fields(std::string_view body_text);

// First non-empty text per key, in argument order; the six invoice keys first in
// their fixed order, other keys (preferred_kind) after them in first-seen order.
core::Json merge_expected_fields(std::vector<core::Json> const& field_maps);

bool looks_like_baiwang_wrapper_text(std::string_view text);
bool has_structured_invoice_anchor(std::string_view text);

// "pdf", "xml", "ofd" or "".
std::string infer_baiwang_download_kind(std::string_view url = "", std::string_view content_type = "",
    std::string_view content_disposition = "", std::string_view filename = "");

core::Json extract_fields_from_pdf_text(std::string_view text);
core::Json parse_baiwang_xml_fields(std::string_view xml_bytes);

struct FieldMatch {
    bool matched { false };
    std::string basis; // "no_expected_fields", "invoice_number" or "seller_amount_date"
};
FieldMatch match_baiwang_expected_fields(core::Json const& expected_fields, core::Json const& actual_fields);

}
