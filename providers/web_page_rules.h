#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the converter decides about a link and a page without touching the network:
// which links of a text to visit, the mail folder name, and whether a rendered page
// is an invoice worth printing.
namespace tallywick::providers {

// The link itself when the text begins with "http://" or "https://" (trimmed);
// otherwise every http(s) link in text + " " + subject, repeats dropped, sorted,
// kept when it names an invoice-like word.
std::vector<std::string> generic_candidate_urls(std::string_view text_content, std::string_view subject);

// "<email id>_<subject with \ / : * ? " < > | as "_", cut to 50 characters>".
std::string mail_folder_name(std::string_view email_id, std::string_view subject);

struct PageVerdict {
    std::string reason_code; // "URL_AUTH_WALL_DETECTED" or "URL_NON_INVOICE_PAGE_SKIPPED"
    std::string message;
};

// None: the page looks like an invoice (or nothing says otherwise) and is printed.
std::optional<PageVerdict> classify_generic_page(std::string_view effective_url, std::string_view title,
    std::string_view body_text, int status);

// Every "http(s)://" match followed by characters other than white space, quotes,
// "<" and ">" (a linear scan: hostile texts can be long).
std::vector<std::string> find_http_links(std::string_view text, bool single_quote_ends = false);

}
