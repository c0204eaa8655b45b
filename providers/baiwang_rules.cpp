/*
 * Recognises Baiwang links and mails, reads invoice facts from mail bodies, PDF text and XML, and
 * compares announced facts with recovered ones. The three readers each fill six slots in the order
 * of invoice_keys, and ordered_record turns the slots into a JSON record without the empty ones.
 * Such records can be joined by merge_expected_fields and then judged by
 * match_baiwang_expected_fields, so both sides rely on the same keys and the same normalised
 * forms. Functions keep no state between calls except constant patterns and a constant PDF reader,
 * built on first use.
 */
#include "providers/baiwang_rules.h"

#include "core/ascii.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "providers/provider_hosts.h"
#include "providers/provider_pdf_fields.h"
#include "providers/provider_text.h"
#include "providers/provider_xml.h"
#include "net/url_parts.h"

#include <algorithm>
#include <array>

namespace tallywick::providers {

namespace {

using core::Json;
using core::Regex;
namespace text = provider_text;

// The position of a key here is also its slot number in every values array of this file: 0 is
// seller, 4 is invoice_number, 5 is invoice_code. Reordering the keys without the arrays would
// file values under wrong names.
constexpr std::array<std::string_view, 6> invoice_keys {
    "seller", "purchaser", "amount", "invoice_date", "invoice_number", "invoice_code",
};

// Written in lower case because they are looked up in a lower-cased URL; an entry with a capital
// letter could not match.
constexpr std::array<std::string_view, 7> url_tokens_after_short_link {
    "previewinvoiceall", "previewinvoice", "smkp-vue", "maillink", "downloadpdf", "downloadofd", "downloadxml",
};

// Two of these must be found before a text counts as a wrapper page, since one alone may well
// occur in an ordinary text.
constexpr std::array<std::string_view, 12> wrapper_markers {
    "发票预览", "下载pdf", "下载 pdf", "下载ofd", "下载 ofd", "下载xml", "下载 xml", "关于百望",
    "previewinvoice", "downloadpdf", "downloadofd", "downloadxml",
};

// One of these is enough to show that a text carries invoice data, which overrules any number of
// wrapper markers.
constexpr std::array<std::string_view, 10> structured_markers {
    "发票号码", "发票代码", "购买方名称", "销售方名称", "价税合计", "开票日期", "发票金额", "invoice_number",
    "seller", "buyer",
};

// A macro rather than a constant, so that it can be joined to neighbouring string literals inside
// a pattern. It has no group of its own, which leaves group 1 to the pattern around it. Month and
// day may have one digit: "2024-3-5" fits, "1999-03-05" does not.
#define TW_DATE "20[0-9]{2}[-/.年][0-9]{1,2}[-/.月][0-9]{1,2}"

// The URL's own rules of the family test: a host token in the authority, or a URL
// token anywhere in the lower-cased URL.
bool url_names_baiwang(std::string_view url)
{
    // Host tokens are sought in the authority alone, so a token that occurs in a path or query
    // does not count here. It is a substring test, which lets subdomains match too.
    std::string authority = core::ascii_lower(net::url_parts::raw_authority(url));
    for (auto token : provider_hosts::baiwang.host_tokens) {
        if (!authority.empty() && authority.find(token) != std::string::npos)
            return true;
    }
    // From here on the whole URL is searched, so a short link carried inside another link's query
    // is found as well.
    std::string lowered = core::unicode_lower(url);
    if (lowered.find(provider_hosts::baiwang.short_link_host) != std::string::npos)
        return true;
    return std::any_of(url_tokens_after_short_link.begin(), url_tokens_after_short_link.end(),
        [&](std::string_view token) { return lowered.find(token) != std::string::npos; });
}

// First match of the patterns whose group 1 is non-empty once made a token.
std::string first_token(std::string_view subject, std::initializer_list<Regex const*> patterns)
{
    // The order of the patterns is their priority. A pattern that matches but yields an empty
    // token does not end the search; the next one is tried.
    for (Regex const* pattern : patterns) {
        if (auto match = pattern->search(subject)) {
            std::string value = text::token(match->group(1));
            if (!value.empty())
                return value;
        }
    }
    return {};
}

// Gives group 1 of the first match as it stands, or an empty string without a match. Unlike
// first_token it does not clean the value, so callers normalise it where needed.
std::string first_group(Regex const& pattern, std::string_view subject)
{
    auto match = pattern.search(subject);
    return match ? std::string(match->group(1)) : std::string();
}

// The six keys in their fixed order, empty ones left out.
Json ordered_record(std::array<std::string, 6> const& values)
{
    // A missing key therefore means "not found"; readers of the record need not tell an absent
    // value from an empty one.
    Json record = Json::object();
    for (size_t i = 0; i < invoice_keys.size(); ++i) {
        if (!values[i].empty())
            record[std::string(invoice_keys[i])] = values[i];
    }
    return record;
}

}

// The URL is tested first, and the mail's sender and subject are read only when the URL does not
// decide. For many links of one mail, the overload taking BaiwangMailFacts avoids repeating that
// reading.
bool is_baiwang_family_url(std::string_view url, std::string_view sender_addr, std::string_view subject)
{
    return url_names_baiwang(url) || read_baiwang_mail_facts(sender_addr, subject).marks_family;
}

BaiwangMailFacts read_baiwang_mail_facts(std::string_view sender_addr, std::string_view subject)
{
    // Either sign is enough: "baiwang" anywhere in the sender in any letter case, or the download
    // phrase in the compacted subject.
    return { .marks_family = core::unicode_lower(sender_addr).find("baiwang") != std::string::npos
                 || text::compact(subject).find("发票下载") != std::string::npos };
}

bool is_baiwang_family_url(std::string_view url, BaiwangMailFacts const& mail)
{
    // The flag comes first because it costs nothing; when it is set, no URL work is done.
    return mail.marks_family || url_names_baiwang(url);
}

std::vector<std::string> collect_baiwang_candidate_urls(std::string_view primary_url,
    std::vector<std::string> const& extra_urls)
{
    // The primary URL goes in first so that it keeps the leading place when an extra repeats it.
    std::vector<std::string> all { std::string(primary_url) };
    all.insert(all.end(), extra_urls.begin(), extra_urls.end());
    return text::collect_unique_trimmed(all);
}

std::string build_baiwang_group_key(std::string_view email_id, std::vector<std::string> const& candidate_urls)
{
    // A mail id outranks the links, so all links of one mail share a key however many there are. A
    // blank id counts as none.
    std::string id = core::python_strip(email_id);
    if (!id.empty())
        return "baiwang:" + id;
    std::vector<std::string> urls = text::collect_unique_trimmed(candidate_urls);
    if (urls.empty())
        return "baiwang:unknown";
    // Sorting makes the key independent of the order in which links were found: "b", "a" and "a"
    // again give "baiwang:a|b".
    std::sort(urls.begin(), urls.end());
    std::string key = "baiwang:";
    for (size_t i = 0; i < urls.size(); ++i)
        key += (i ? "|" : "") + urls[i];
    return key;
}

Json extract_baiwang_email_fields(std::string_view body_text)
{
    // Patterns below expect one line of text; without this, a line break inside a seller's name
    // would stop ".+?" from reaching the closing phrase.
    std::string body = text::collapse_whitespace(body_text);
    if (body.empty())
        return Json::object();

    using F = Regex::Flags;
    // The static patterns are compiled on the first call and shared by later ones. This one must
    // be tried before seller_prefix: for "您好：甲公司为您开具了电子发票" it captures "甲公司", whereas
    // seller_prefix, anchored at the start, would capture the greeting too.
    static Regex const seller_greeting("(?:用户，您好|您好)[:：]?\\s*(.+?)为您开具了电子发票", F::CaseInsensitive);
    static Regex const seller_prefix("^(.+?)为您开具了电子发票", F::CaseInsensitive);
    static Regex const seller_from("来自[【\\[](.+?)[】\\]]开具的发票", F::CaseInsensitive);
    static Regex const seller_label("seller[:：]?\\s*(\\S+)", F::CaseInsensitive);
    static Regex const purchaser_label("(?:购买方名称|buyer)[:：]?\\s*(\\S+)", F::CaseInsensitive);
    static Regex const amount_label("(?:发票金额|价税合计|amount)[:：]?\\s*([0-9]+\\.[0-9]{2})", F::CaseInsensitive);
    static Regex const date_label(
        "(?:开票日期|issue\\s*time|issue\\s*date|request\\s*time|date)[:：]?\\s*(" TW_DATE ")", F::CaseInsensitive);
    static Regex const number_label("(?:发票号码|invoice\\s*number)[:：]?\\s*([0-9]{8,})", F::CaseInsensitive);
    // Exactly twenty digits: the look-arounds reject a slice of a longer run, so a run of 21
    // digits gives no match.
    static Regex const standalone_number("(?<![0-9])([0-9]{20})(?![0-9])");
    static Regex const code_label("(?:发票代码|invoice\\s*code)[:：]?\\s*([0-9]{8,})", F::CaseInsensitive);

    std::array<std::string, 6> values;
    values[0] = first_token(body, { &seller_greeting, &seller_prefix, &seller_from, &seller_label });
    values[1] = first_token(body, { &purchaser_label });

    // Only the amount is read from this copy. The amount pattern has no room for a separator, so
    // "1,234.50" after a label would not match as written.
    std::string amount_text = text::remove_group_separators(body);
    std::string amount = first_group(amount_label, amount_text);
    // Without a labelled amount the largest money value of the body stands in for the total.
    if (amount.empty())
        amount = text::largest_money_value(amount_text).value_or("");
    values[2] = text::normalize_amount(amount);

    std::string date = first_group(date_label, body);
    // When no labelled date is found, normalize_date is given the whole body instead of a single
    // date.
    values[3] = text::normalize_date(date.empty() ? std::string_view(body) : std::string_view(date));

    // A labelled number may have eight digits or more; without a label the length is the only
    // evidence, hence the strict twenty.
    std::string number = first_group(number_label, body);
    if (number.empty())
        number = first_group(standalone_number, body);
    values[4] = number;
    values[5] = first_group(code_label, body);
    return ordered_record(values);
}

Json merge_expected_fields(std::vector<Json> const& field_maps)
{
    // Seeding the six keys with empty text fixes their place in front of other keys. They are
    // removed again at the end if no map fills them.
    Json merged = Json::object();
    for (auto key : invoice_keys)
        merged[std::string(key)] = "";
    for (auto const& map : field_maps) {
        if (!map.is_object())
            continue;
        for (auto const& [key, value] : map.items()) {
            // Skipping values that are not text keeps every member of merged a string, which the
            // get_ref calls below depend on.
            if (!value.is_string() || value.get_ref<std::string const&>().empty())
                continue;
            auto existing = merged.find(key);
            if (existing == merged.end())
                merged[key] = value;
            else if (existing->get_ref<std::string const&>().empty())
                *existing = value;
        }
    }
    Json out = Json::object();
    for (auto const& [key, value] : merged.items()) {
        if (!value.get_ref<std::string const&>().empty())
            out[key] = value;
    }
    return out;
}

bool has_structured_invoice_anchor(std::string_view value)
{
    // Text and markers go through the same compacting, so differences it removes cannot hide a
    // marker.
    std::string compacted = text::compact(value);
    if (compacted.empty())
        return false;
    return std::any_of(structured_markers.begin(), structured_markers.end(),
        [&](std::string_view marker) { return compacted.find(text::compact(marker)) != std::string::npos; });
}

bool looks_like_baiwang_wrapper_text(std::string_view value)
{
    std::string compacted = text::compact(value);
    if (compacted.empty())
        return false;
    auto hits = std::count_if(wrapper_markers.begin(), wrapper_markers.end(),
        [&](std::string_view marker) { return compacted.find(text::compact(marker)) != std::string::npos; });
    // A page with download buttons that also shows invoice data is not a wrapper, whatever the
    // number of hits.
    return hits >= 2 && !has_structured_invoice_anchor(value);
}

std::string infer_baiwang_download_kind(std::string_view url, std::string_view content_type,
    std::string_view content_disposition, std::string_view filename)
{
    // The spaces between the parts keep a marker from arising where the end of one part meets the
    // start of the next.
    std::string joined = core::unicode_lower(std::string(url) + " " + std::string(content_type) + " "
        + std::string(content_disposition) + " " + std::string(filename));
    // PDF is asked for by specific markers and comes first; the loose "xml" and "ofd" tests
    // follow. A name ending in ".pdf" thus wins over "xml" elsewhere, and "downloadofd" sent as
    // "application/xml" gives "xml".
    for (std::string_view marker : { "application/pdf", "text/pdf", ".pdf", "wjgs=pdf", "formattype=pdf" }) {
        if (joined.find(marker) != std::string::npos)
            return "pdf";
    }
    if (joined.find("xml") != std::string::npos)
        return "xml";
    if (joined.find("ofd") != std::string::npos)
        return "ofd";
    return {};
}

Json extract_fields_from_pdf_text(std::string_view pdf_text)
{
    // Any number of digits; only "(小写)" in either width may follow an amount label;
    // without a label the last amount of the text counts.
    static PdfFieldReader const reader({
        .number_digits = "[0-9]{8,}",
        .amount_label_suffix = "（小写）|\\(小写\\)",
        .unlabelled_amount = UnlabelledAmount::LastValue,
    });
    PdfInvoiceFields const fields = reader.read(pdf_text);
    return ordered_record({ fields.seller, fields.purchaser, fields.amount, fields.invoice_date, fields.invoice_number,
        fields.invoice_code });
}

Json parse_baiwang_xml_fields(std::string_view xml_bytes)
{
    // Size is checked before decoding, so oversized input costs no decoding or parsing. Empty,
    // oversized and unparsable input all give an empty record.
    if (xml_bytes.empty() || xml_bytes.size() > ProviderXmlDocument::max_bytes)
        return Json::object();
    auto document = ProviderXmlDocument::parse(decode_provider_text(xml_bytes));
    if (!document)
        return Json::object();

    // Names are tried in the order given, each over the whole document, so a preferred name wins
    // even if it stands later in the XML. Elements with empty text are passed over. Names are
    // compared with their exact letter case.
    auto first_value = [&](std::initializer_list<std::string_view> names) -> std::string {
        for (auto name : names) {
            for (auto const& element : document->elements()) {
                if (element.local_name != name)
                    continue;
                std::string value = text::token(document->full_text(element));
                if (!value.empty())
                    return value;
            }
        }
        return {};
    };

    std::array<std::string, 6> values;
    values[0] = first_value({ "SellerName" });
    values[1] = first_value({ "BuyerName" });
    values[2] = text::normalize_amount(first_value({ "TotalTax-includedAmount", "TotaltaxIncludedAmount" }));
    // IssueTime is preferred to IssueDate, and RequestTime is used only when neither holds text.
    values[3] = text::normalize_date(first_value({ "IssueTime", "IssueDate", "RequestTime" }));
    values[5] = first_value({ "InvoiceCode" });
    values[4] = first_value({ "InvoiceNumber", "EIid" });
    return ordered_record(values);
}

FieldMatch match_baiwang_expected_fields(Json const& expected_fields, Json const& actual_fields)
{
    // With nothing announced there is nothing to contradict, so the document is accepted and the
    // basis says why. Members of blank text do not count as announced.
    bool any_expected = false;
    if (expected_fields.is_object()) {
        for (auto const& [key, value] : expected_fields.items()) {
            if (!core::python_strip(text::field_text(expected_fields, key)).empty())
                any_expected = true;
        }
    }
    if (!any_expected)
        return { true, "no_expected_fields" };

    std::string expected_number = core::python_strip(text::field_text(expected_fields, "invoice_number"));
    // An announced number settles the question alone: a different or absent number in the document
    // is a mismatch even if seller, amount and date agree.
    if (!expected_number.empty()) {
        std::string actual_number = core::python_strip(text::field_text(actual_fields, "invoice_number"));
        return { !actual_number.empty() && actual_number == expected_number, "invoice_number" };
    }

    std::string expected_seller = text::compact(text::field_text(expected_fields, "seller"));
    std::string actual_seller = text::compact(text::field_text(actual_fields, "seller"));
    // Containment either way lets a short and a long form of a name agree, such as "甲公司" and
    // "甲公司北京分公司". A seller that was not announced passes.
    bool seller_ok = expected_seller.empty() || expected_seller.find(actual_seller) != std::string::npos
        || actual_seller.find(expected_seller) != std::string::npos;

    // Both sides go through the same normaliser, so a difference in notation alone is not a
    // mismatch. An amount or date not announced passes, and the parts that were announced must all
    // agree.
    std::string expected_amount = text::normalize_amount(text::field_text(expected_fields, "amount"));
    bool amount_ok = expected_amount.empty()
        || expected_amount == text::normalize_amount(text::field_text(actual_fields, "amount"));

    std::string expected_date = text::normalize_date(text::field_text(expected_fields, "invoice_date"));
    bool date_ok = expected_date.empty()
        || expected_date == text::normalize_date(text::field_text(actual_fields, "invoice_date"));

    return { seller_ok && amount_ok && date_ok, "seller_amount_date" };
}

}
