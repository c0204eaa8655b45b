/*
 * Assigns a link to a direct-download invoice family by its host, path and sometimes query, and
 * reads the invoice facts that link, mail, XML or PDF text state. Mail reading is split in two:
 * read_direct_invoice_mail_facts runs the patterns over subject and body once, and
 * extract_direct_invoice_email_fields then combines those facts with one link, whose own
 * parameters come first. The resulting record supplies the number or seller for
 * build_direct_invoice_group_key. The XML and PDF readers fill seven slots in the order of
 * record_keys, and ordered_record leaves out the empty ones.
 */
#include "providers/direct_invoice_rules.h"

#include "core/ascii.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "providers/provider_hosts.h"
#include "providers/provider_pdf_fields.h"
#include "providers/provider_text.h"
#include "providers/provider_xml.h"
#include "net/url_parts.h"

#include <algorithm>
#include <optional>

namespace tallywick::providers {

namespace {

using core::Json;
using core::Regex;
namespace text = provider_text;
namespace hosts = provider_hosts;

// Kept as a literal so that it can be pasted into a pattern. It needs separators after year and
// month, so a bare "20240305" is left to the digit patterns.
#define TW_DATE "20[0-9]{2}[-/.年][0-9]{1,2}[-/.月][0-9]{1,2}"

// The separator is part of the test: with "_", "abc_pdf" passes and "abcpdf" does not. Callers
// lower-case the value first.
bool ends_with_kind(std::string_view value, std::string_view separator)
{
    for (std::string_view kind : { "pdf", "xml", "ofd" }) {
        std::string suffix = std::string(separator) + std::string(kind);
        if (value.ends_with(suffix))
            return true;
    }
    return false;
}

// Applies the same test as ends_with_kind but returns the kind without its separator, or an empty
// string when none fits.
std::string kind_suffix(std::string_view value, std::string_view separator)
{
    for (std::string_view kind : { "pdf", "xml", "ofd" }) {
        std::string suffix = std::string(separator) + std::string(kind);
        if (value.ends_with(suffix))
            return std::string(kind);
    }
    return {};
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The first of the names present with a non-empty trimmed value.
std::string first_query_value(QueryPairs const& pairs, std::initializer_list<std::string_view> names)
{
    // Callers list spellings in order of preference. A parameter that is present but blank does
    // not stop the search.
    for (auto name : names) {
        if (auto value = net::url_parts::query_value(pairs, name)) {
            std::string trimmed = core::python_strip(*value);
            if (!trimmed.empty())
                return trimmed;
        }
    }
    return {};
}

// Expects the path in lower case, as infer_direct_invoice_family passes it.
bool is_nuonuo_invoice_path(std::string_view path)
{
    // Must cover the whole path, and its class has no slash, so it accepts a single segment of
    // eight characters or more: "/abc12345" fits, while "/login" and "/abc/12345678" do not.
    static Regex const short_code("/[a-z0-9=_-]{8,}");
    return path == "/scan-invoice/printqrcode" || path.starts_with("/invoice/scan/") || short_code.full_match(path);
}

// The capture is returned uncleaned, and no match gives an empty string, which callers treat as
// "try the next source".
std::string first_group(Regex const& pattern, std::string_view subject)
{
    auto match = pattern.search(subject);
    return match ? std::string(match->group(1)) : std::string();
}

// The patterns that read a mail's subject and body for direct-invoice links.
struct MailPatterns {
    // A labelled number may have 8 to 20 digits because the label vouches for it. The unlabelled
    // pattern below wants exactly twenty, not cut from a longer run.
    Regex subject_number { "发票(?:号码|号碼|号):?\\s*([0-9]{8,20})" };
    Regex standalone_number { "(?<![0-9])([0-9]{20})(?![0-9])" };
    // Order matters, as the first non-empty seller is kept. For "您收到来自【甲公司】为您开具的电子发票" the second
    // pattern captures "甲公司"; the third would capture "【甲公司】为您开具".
    Regex seller_patterns[4] {
        Regex("您收到一张【(.+?)】开具的发票"),
        Regex("来自【(.+?)】为您开具的电子发票"),
        Regex("您收到来自(.+?)的电子发票"),
        Regex("来自【(.+?)】开具的发票"),
    };
    // Unlike TW_DATE this allows white space after the separators, as in "2024年 3月 5日"; the label
    // makes the looser form acceptable.
    Regex labelled_date { "开票日期\\s*[:：]?\\s*(20[0-9]{2}[-/.年]\\s*[0-9]{1,2}[-/.月]\\s*[0-9]{1,2})" };
    Regex any_date { "(" TW_DATE ")" };
    // Eight digits standing alone: inside a longer run (an invoice number) they are
    // no date.
    Regex digit_date { "(?<![0-9])(20[0-9]{6})(?![0-9])" };
};

// One constant set is compiled on first use and shared by all calls, since compiling the patterns
// for every mail would be wasted work.
MailPatterns const& mail_patterns()
{
    static MailPatterns const patterns;
    return patterns;
}

// The link's own format: query Wjgs, wjgs or jflx, else fileCode's suffix, else the
// path's extension; "pdf" unless that says "xml" or "ofd".
std::string preferred_kind_of(std::string const& link, QueryPairs const& query)
{
    // A value found here ends the search even if it names no known kind: "/a.xml?Wjgs=zip" gives
    // "zip", the path is not consulted, and the check at the end turns it into "pdf".
    std::string kind = core::unicode_lower(first_query_value(query, { "Wjgs", "wjgs", "jflx" }));
    if (kind.empty())
        kind = kind_suffix(core::unicode_lower(first_query_value(query, { "fileCode", "filecode" })), "_");
    if (kind.empty()) {
        // A link that cannot be split leaves the kind empty and so also ends as "pdf".
        if (auto parts = net::url_parts::split(core::python_strip(link)))
            kind = kind_suffix(core::unicode_lower(parts->path), ".");
    }
    if (kind != "pdf" && kind != "xml" && kind != "ofd")
        kind = "pdf";
    return kind;
}

// Collects members in the order of the put calls and drops empty values, so callers can pass on
// whatever they found without testing it.
struct RecordBuilder {
    Json record = Json::object();
    void put(char const* key, std::string const& value)
    {
        if (!value.empty())
            record[key] = value;
    }
};

// Positions double as slot numbers for ordered_record, the XML field table and the PDF reader's
// list. The order differs from the one used for Baiwang records, so the arrays cannot be
// exchanged.
constexpr std::array<std::string_view, 7> record_keys {
    "invoice_number", "invoice_code", "seller", "purchaser", "amount", "invoice_date", "item_name",
};

Json ordered_record(std::array<std::string, 7> const& values)
{
    Json record = Json::object();
    for (size_t i = 0; i < record_keys.size(); ++i) {
        if (!values[i].empty())
            record[std::string(record_keys[i])] = values[i];
    }
    return record;
}

}

// Compares the name exactly, without trimming or changing letter case.
bool is_direct_invoice_family(std::string_view family)
{
    return std::find(DIRECT_INVOICE_FAMILIES.begin(), DIRECT_INVOICE_FAMILIES.end(), family)
        != DIRECT_INVOICE_FAMILIES.end();
}

// Returns the family name, or an empty string when the link cannot be split or no rule fits. A
// family needs both a known host and a path of the right shape, so other pages on the same host
// are not taken for invoices.
std::string infer_direct_invoice_family(std::string_view url)
{
    auto parts = net::url_parts::split(core::python_strip(url));
    if (!parts)
        return {};
    // Host and path are lower-cased once here; the path literals below are in lower case for that
    // reason.
    std::string host = core::ascii_lower(parts->host);
    std::string path = core::unicode_lower(parts->path);

    if (hosts::host_in(hosts::chinatax.invoice_hosts, host) && path.find("/kpfw/fpjfzz/v1/exportdzfpwjewm") != std::string::npos)
        return "chinatax_direct_invoice";
    if (hosts::host_in(hosts::bwjf.signed_invoice_hosts, host)
        && (path.starts_with("/u/") || path.starts_with("/downsigninvoice")))
        return "bwjf_signed_invoice";
    // The strictest rule: https only, with port 443 either implied or written out, and the path
    // must be equal rather than merely begin alike.
    if (parts->scheme == "https" && !parts->port_invalid && (!parts->port || *parts->port == 443)
        && hosts::host_in(hosts::fpyun.api_hosts, host) && path == "/invoice/qd/download/getinvoicefile")
        return "fpyun_direct_invoice";
    if (hosts::host_in(hosts::nuonuo.invoice_hosts, host) && is_nuonuo_invoice_path(path))
        return "nuonuo_scan_invoice";
    if (hosts::host_in(hosts::pdd.invoice_file_hosts, host) && path.starts_with("/invoice/")
        && (path.find("/pdf/") != std::string::npos || path.find("/xml/") != std::string::npos
            || path.find("/ofd/") != std::string::npos))
        return "pdd_direct_invoice";
    if (hosts::is_jdcloud_invoice_bucket_host(host) && path.starts_with("/digital-invoice/") && ends_with_kind(path, "."))
        return "jdcloud_direct_invoice";
    // The path is the same for every file, so the file code in the query must show the kind:
    // "ABC_PDF" becomes "abc_pdf" and passes, a code without such an ending does not.
    if (hosts::host_in(hosts::kpbyd.download_hosts, host) && path == "/hub/files/download") {
        auto pairs = net::url_parts::query_pairs(parts->query);
        std::string code = core::unicode_lower(first_query_value(pairs, { "fileCode", "filecode" }));
        if (ends_with_kind(code, "_"))
            return "kpbyd_direct_invoice";
    }
    return {};
}

bool is_direct_invoice_family_url(std::string_view url) { return !infer_direct_invoice_family(url).empty(); }

// Trimming and removal of repeats are left to collect_unique_trimmed; placing the primary URL
// first keeps it ahead of the extras.
std::vector<std::string> collect_direct_invoice_candidate_urls(std::string_view primary_url,
    std::vector<std::string> const& extra_urls)
{
    std::vector<std::string> all { std::string(primary_url) };
    all.insert(all.end(), extra_urls.begin(), extra_urls.end());
    return text::collect_unique_trimmed(all);
}

// Convenience for a single link. It reads the whole mail on every call, so for several links of
// one mail read the facts once and use the other overload.
Json extract_direct_invoice_email_fields(std::string_view body_text, std::string_view url, std::string_view subject_text)
{
    return extract_direct_invoice_email_fields(read_direct_invoice_mail_facts(body_text, subject_text), url);
}

DirectInvoiceMailFacts read_direct_invoice_mail_facts(std::string_view body_text, std::string_view subject_text)
{
    std::string body = text::collapse_whitespace(body_text);
    std::string subject = core::python_strip(subject_text);
    MailPatterns const& p = mail_patterns();

    DirectInvoiceMailFacts facts;
    facts.subject_number = first_group(p.subject_number, subject);
    // The space stops digits at the end of the subject from joining digits at the start of the
    // body: 12 and 8 digits would otherwise pass for a twenty-digit number.
    facts.text_number = first_group(p.standalone_number, subject + " " + body);
    // Only the subject is searched for a seller. The loop ends at the first pattern that yields a
    // non-empty token.
    for (size_t i = 0; facts.subject_seller.empty() && i < std::size(p.seller_patterns); ++i)
        facts.subject_seller = text::token(first_group(p.seller_patterns[i], subject));

    // A reference into facts, so each assignment below fills the result directly. Sources run from
    // strongest to weakest: labelled date in the body, separated date in body then subject, and
    // last eight bare digits, which are the easiest to mistake for something else. A find that
    // normalises to nothing also falls through.
    std::string& date = facts.mail_date;
    date = text::normalize_date_or_digits(first_group(p.labelled_date, body));
    if (date.empty())
        date = text::normalize_date(first_group(p.any_date, body));
    if (date.empty())
        date = text::normalize_date(first_group(p.any_date, subject));
    if (date.empty())
        date = text::normalize_date_or_digits(first_group(p.digit_date, body));
    if (date.empty())
        date = text::normalize_date_or_digits(first_group(p.digit_date, subject));
    return facts;
}

Json extract_direct_invoice_email_fields(DirectInvoiceMailFacts const& mail, std::string_view url)
{
    std::string link(url);
    QueryPairs query = net::url_parts::query_pairs(net::url_parts::raw_query(link));

    RecordBuilder out;

    // The link's own parameter describes this very invoice, whereas the mail facts are shared by
    // all its links, so the link goes first. A twenty-digit run elsewhere in the link is the last
    // resort.
    std::string number = first_query_value(query, { "Fphm", "fphm" });
    if (number.empty())
        number = mail.subject_number;
    if (number.empty())
        number = mail.text_number;
    if (number.empty())
        number = first_group(mail_patterns().standalone_number, link);
    out.put("invoice_number", number);

    std::string seller = text::token(first_query_value(query, { "sellerName", "sellername" }));
    // Here and for the date, the mail's value is used only if the link's parameter is missing or
    // comes out empty after cleaning.
    out.put("seller", seller.empty() ? mail.subject_seller : seller);

    std::string date = text::normalize_date_or_digits(first_query_value(query, { "Kprq", "kprq" }));
    out.put("invoice_date", date.empty() ? mail.mail_date : date);

    // Present in every record, because preferred_kind_of falls back to "pdf"; a record from this
    // function is therefore not empty even when no invoice fact was found.
    out.put("preferred_kind", preferred_kind_of(link, query));
    return out.record;
}

std::string build_direct_invoice_group_key(std::string_view family_name, std::string_view email_id,
    Json const& expected_fields, std::vector<std::string> const& candidate_urls)
{
    // A blank family gets a general name, so the key still has a prefix.
    std::string family = core::python_strip(family_name);
    if (family.empty())
        family = "direct_invoice";
    std::string id = core::python_strip(email_id);
    std::string number = core::python_strip(text::field_text(expected_fields, "invoice_number"));
    std::string seller = text::token(text::field_text(expected_fields, "seller"));
    // Goes from the most to the least specific identity. Family "f", mail "m1" and number
    // "12345678" give "f:m1:12345678", which keeps several invoices of one mail apart; without
    // number and seller, all links of that mail share "f:m1".
    if (!id.empty() && !number.empty())
        return family + ":" + id + ":" + number;
    if (!id.empty() && !seller.empty())
        return family + ":" + id + ":" + seller;
    if (!id.empty())
        return family + ":" + id;
    // Without a mail id the number can stand alone, but a seller cannot, since one seller issues
    // many invoices; the links are used instead.
    if (!number.empty())
        return family + ":" + number;
    std::vector<std::string> urls = text::collect_unique_trimmed(candidate_urls);
    if (urls.empty())
        return family + ":unknown";
    // Sorted so that the same set of links gives the same key in whatever order it arrives.
    std::sort(urls.begin(), urls.end());
    std::string key = family + ":";
    for (size_t i = 0; i < urls.size(); ++i)
        key += (i ? "|" : "") + urls[i];
    return key;
}

std::string infer_direct_download_kind(std::string_view url, std::string_view content_type,
    std::string_view content_disposition, std::string_view filename)
{
    // Lower-casing covers headers and names in any letter case, and the spaces keep markers from
    // forming across two parts.
    std::string joined = core::unicode_lower(std::string(url) + " " + std::string(content_type) + " "
        + std::string(content_disposition) + " " + std::string(filename));
    // Specific PDF markers are tested before the loose "xml" and "ofd" substrings, so "jflx=pdf"
    // decides even if "xml" appears elsewhere in the text.
    for (std::string_view marker : { "application/pdf", ".pdf", "wjgs=pdf", "jflx=pdf" }) {
        if (joined.find(marker) != std::string::npos)
            return "pdf";
    }
    if (joined.find("xml") != std::string::npos)
        return "xml";
    if (joined.find("ofd") != std::string::npos)
        return "ofd";
    return {};
}

Json parse_direct_invoice_xml_fields(std::string_view xml_bytes)
{
    // Only empty or oversized input ends here. Input that fails to parse goes on to the text
    // patterns further down.
    if (xml_bytes.empty() || xml_bytes.size() > ProviderXmlDocument::max_bytes)
        return Json::object();
    std::string decoded = decode_provider_text(xml_bytes);

    // Each entry ties a slot of values to the element names that may fill it. Names must be in
    // lower case, because the element's name is lower-cased before the comparison.
    struct FieldNames {
        size_t index;
        std::initializer_list<std::string_view> names;
    };
    // Indices follow the record order: number, code, seller, purchaser, amount, date, item.
    static FieldNames const fields[] {
        { 0, { "eiid", "fphm", "invoiceno", "invoice_no", "invoicenumber", "invoice_number" } },
        { 1, { "fpdm", "invoicecode", "invoice_code" } },
        { 2, { "xfmc", "seller", "sellername", "seller_name" } },
        { 3, { "gmfmc", "buyername", "purchaser", "buyer_name" } },
        { 4, { "价税合计", "totaltax-includedamount", "jshj", "amount", "total_amount", "totaltaxincludedamount" } },
        { 5, { "kprq", "issuedate", "issuetime", "issue_date", "requesttime", "invoice_date" } },
        { 6, { "spmc", "xmmc", "itemname", "goodsname", "item_name", "goods_name" } },
    };

    std::array<std::string, 7> values;
    if (auto document = ProviderXmlDocument::parse(decoded)) {
        // One pass over the elements, so document order decides between names of the same field,
        // not their order in the table. An element with no text of its own is skipped and leaves
        // the slot to a later one.
        for (auto const& element : document->elements()) {
            std::string name = core::unicode_lower(element.local_name);
            std::string own = core::python_strip(element.own_text);
            if (own.empty())
                continue;
            for (auto const& field : fields) {
                // A filled slot is final. If normalising gave an empty value, the slot is still
                // open and a later element may fill it.
                if (!values[field.index].empty())
                    continue;
                if (std::find(field.names.begin(), field.names.end(), name) == field.names.end())
                    continue;
                if (field.index == 4)
                    values[4] = text::normalize_amount(own);
                else if (field.index == 5)
                    values[5] = text::normalize_date_or_digits(own);
                else
                    values[field.index] = text::token(own);
            }
        }
    }

    using F = Regex::Flags;
    static Regex const standalone_number("(?<![0-9])([0-9]{20})(?![0-9])");
    // White space is required before attributes, so a longer tag name that merely begins with
    // "xfmc" does not match. DotAll lets the content run over several lines.
    static Regex const xfmc_text("<xfmc(?:\\s[^>]*)?>(.*?)</xfmc\\s*>", F::CaseInsensitive | F::DotAll);
    static Regex const seller_name_text("<sellerName(?:\\s[^>]*)?>(.*?)</sellerName\\s*>", F::CaseInsensitive | F::DotAll);
    // The separators are optional, so both "2024-3-5" and "20240305" can be found.
    static Regex const loose_date("(20[0-9]{2}[-/.年]?[0-9]{1,2}[-/.月]?[0-9]{1,2})");
    // From here the decoded text itself is searched for slots still empty, which also serves
    // documents that did not parse. Code, purchaser and item have no such fallback and stay
    // absent.
    if (values[0].empty())
        values[0] = first_group(standalone_number, decoded);
    if (values[2].empty()) {
        values[2] = text::token(first_group(xfmc_text, decoded));
        if (values[2].empty())
            values[2] = text::token(first_group(seller_name_text, decoded));
    }
    // With no usable amount element, the largest money value in the text is taken as the total.
    if (values[4].empty())
        values[4] = text::normalize_amount(text::largest_money_value(decoded).value_or(""));
    if (values[5].empty())
        values[5] = text::normalize_date_or_digits(first_group(loose_date, decoded));
    return ordered_record(values);
}

Json extract_direct_invoice_fields_from_pdf_text(std::string_view pdf_text)
{
    // At most twenty digits; any ASCII-bracketed note may follow an amount label;
    // without a label the largest amount of the text counts.
    static PdfFieldReader const reader({
        .number_digits = "[0-9]{8,20}",
        .amount_label_suffix = "\\([^)]*\\)",
        .unlabelled_amount = UnlabelledAmount::LargestValue,
    });
    PdfInvoiceFields const fields = reader.read(pdf_text);
    // Values are passed by position, so their order must follow record_keys. The empty last slot
    // means that a PDF record has no item_name.
    return ordered_record({ fields.invoice_number, fields.invoice_code, fields.seller, fields.purchaser, fields.amount,
        fields.invoice_date, "" });
}

}
