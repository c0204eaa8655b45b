/*
 * Recognises receipts written into mail text by running one parser per platform over a shared,
 * cleaned copy of the message. Each parser first looks for the platform's own words, then pulls
 * its fields out with labelled patterns, normalises them and builds a common record. An empty JSON
 * object is the signal for "not mine" and for "a required piece is missing" alike, so control then
 * passes to the next parser. The parsers hold no state besides their static patterns, which are
 * built on first use.
 */
#include "mail/body_receipt_fields.h"

#include "core/ascii.h"
#include "core/decimal.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "mail/body_receipt_text.h"

#include <initializer_list>
#include <optional>
#include <string>

namespace tallywick::mail {

namespace {

using core::Json;
using core::Regex;

// Numbers are ASCII digits: PCRE2's \d would also take full-width and other scripts'
// digits. An invoice number is a whole run of 8 to 20 digits, never the head of a
// longer one. Amounts may carry thousands separators ("1,234.50").
constexpr std::string_view NUMBER = R"(([0-9]{8,20})(?![0-9]))";
// At most two decimals are captured, and the sign before the number is left to the surrounding
// pattern: "1,234.50" is taken whole, separators included, and receipt_amount gets it in that
// form.
constexpr std::string_view AMOUNT = R"(([0-9][0-9,]*(?:\.[0-9]{1,2})?))";
// The day's own suffix is not needed: "2024年3月5日" is captured as "2024年3月5", and spaces may follow
// either separator.
constexpr std::string_view WRITTEN_DATE = R"((20[0-9]{2}[-/.年]\s*[0-9]{1,2}[-/.月]\s*[0-9]{1,2}))";
// Optional whitespace, an optional colon (ASCII or full-width), optional whitespace.
constexpr std::string_view COLON = R"(\s*[:：]?\s*)";

// Joins pattern pieces in order. NUMBER, AMOUNT and WRITTEN_DATE each bring their own capturing
// group, so a piece placed before them must use (?:...) or group 1 would no longer be the value
// that group_of reads by default.
std::string pattern(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (std::string_view piece : pieces)
        out += piece;
    return out;
}

// subject and email_date are views into the caller's strings, so a Message must not outlive the
// call that builds it; the other two members own their text.
struct Message {
    std::string_view subject;
    std::string_view email_date;
    std::string combined; // subject, sender and body on their own lines
    std::string lower;    // the same, lower-cased
};

bool has(std::string_view text, std::string_view word)
{
    return text.find(word) != std::string_view::npos;
}

// Gives nullopt both when nothing matches and when the group took no part in the match. A group
// that matched empty text gives an empty string instead, which is why callers also test the
// normalised values for emptiness.
std::optional<std::string> group_of(Regex const& pattern, std::string_view text, size_t group = 1)
{
    std::optional<core::RegexMatch> match = pattern.search(text);
    if (!match || !match->matched(group))
        return std::nullopt;
    return std::string(match->group(group));
}

Json receipt_record(std::string date, std::string purchaser, std::string seller, std::string amount,
    std::string number, std::string type)
{
    Json record = Json::object();
    record["is_invoice"] = true;
    record["Date"] = std::move(date);
    record["Purchaser"] = std::move(purchaser);
    record["Seller"] = std::move(seller);
    record["Amount"] = std::move(amount);
    record["InvoiceCode"] = "";
    record["InvoiceNumber"] = std::move(number);
    // Type is copied here and moved only on the next line; swapping the two would leave Type with
    // a moved-from string.
    record["Type"] = type;
    record["category"] = std::move(type);
    record["Departure_Date"] = "";
    record["Departure_City"] = "";
    record["Destination_City"] = "";
    return record;
}

// Needs both the number label and the issuing phrase, then one further mark of the platform. The
// mark may sit in the sender's address, since the combined text includes the sender.
Json baiwang(Message const& m)
{
    if (!has(m.combined, "发票号码") || !has(m.combined, "为您开具了电子发票"))
        return Json::object();
    if (!has(m.lower, "baiwang") && !has(m.combined, "百望") && !has(m.subject, "电子发票下载"))
        return Json::object();

    // DotAll lets the seller stand on a later line than the greeting, so the capture may hold
    // several lines. The same_line pattern is the fallback for mails without the greeting and
    // stays within one line.
    static Regex const greeting(R"(您好[:：]?\s*(.+?)为您开具了电子发票)", Regex::DotAll);
    static Regex const same_line(R"(([^\n]+?)为您开具了电子发票)");
    static Regex const number(pattern({ "发票号码", COLON, NUMBER }));
    static Regex const amount(pattern({ "发票金额", COLON, AMOUNT }));
    static Regex const issued(pattern({ "开票日期", COLON, WRITTEN_DATE }));
    static Regex const purchaser_name(pattern({ "购方名称", COLON, R"((\S+))" }));

    std::optional<std::string> seller_text = group_of(greeting, m.combined);
    if (!seller_text)
        seller_text = group_of(same_line, m.combined);
    std::optional<std::string> number_text = group_of(number, m.combined);
    std::optional<std::string> amount_text = group_of(amount, m.combined);
    std::optional<std::string> date_text = group_of(issued, m.combined);
    if (!seller_text || !number_text || !amount_text || !date_text)
        return Json::object();

    // The raw captures are normalised before they are accepted: an amount or date that matched its
    // pattern but comes back empty rejects the whole receipt.
    std::string seller = receipt_last_line_token(*seller_text);
    std::string total = receipt_amount(*amount_text);
    std::string day = receipt_date_from_text(*date_text);
    if (seller.empty() || total.empty() || day.empty())
        return Json::object();
    // The purchaser is the one optional piece here; a missing or empty name gets a placeholder and
    // does not reject the receipt.
    std::string purchaser = receipt_token(group_of(purchaser_name, m.combined).value_or(""));
    if (purchaser.empty())
        purchaser = "未知购买方";
    std::string type = receipt_type_from_seller(seller);
    return receipt_record(day, purchaser, seller, total, *number_text, type);
}

// Unlike the Baiwang and 51fapiao parsers, this one requires the purchaser's name and has no
// placeholder for it.
Json fpyun(Message const& m)
{
    if (!has(m.lower, "fpyun") && !has(m.combined, "发票云") && !has(m.combined, "数电发票已成功开具"))
        return Json::object();

    static Regex const number(pattern({ "发票号码", COLON, NUMBER }));
    static Regex const issued(pattern({ "开票日期", COLON, WRITTEN_DATE }));
    // The names are bounded by the next label, not by a line end, so fields that run together
    // still separate: "购方名称：甲公司销方名称：乙公司金额合计：¥12.50" gives 甲公司, 乙公司 and 12.50.
    static Regex const purchaser_name(R"(购方名称[:：]?(.*?)(?:销方名称|销售方名称))", Regex::DotAll);
    static Regex const seller_name(R"((?:销方名称|销售方名称)[:：]?(.*?)(?:金额合计|价税合计))", Regex::DotAll);
    static Regex const amount(pattern({ "(?:金额合计|价税合计)", COLON, "[¥￥]?\\s*", AMOUNT }));

    std::optional<std::string> number_text = group_of(number, m.combined);
    std::optional<std::string> date_text = group_of(issued, m.combined);
    std::optional<std::string> purchaser_text = group_of(purchaser_name, m.combined);
    std::optional<std::string> seller_text = group_of(seller_name, m.combined);
    std::optional<std::string> amount_text = group_of(amount, m.combined);
    if (!number_text || !date_text || !purchaser_text || !seller_text || !amount_text)
        return Json::object();

    std::string purchaser = receipt_last_line_token(*purchaser_text);
    std::string seller = receipt_last_line_token(*seller_text);
    std::string total = receipt_amount(*amount_text);
    std::string day = receipt_date_from_text(*date_text);
    if (purchaser.empty() || seller.empty() || total.empty() || day.empty())
        return Json::object();
    std::string type = receipt_type_from_seller(seller);
    return receipt_record(day, purchaser, seller, total, *number_text, type);
}

Json fapiao51(Message const& m)
{
    if (!has(m.lower, "51fapiao") && !has(m.combined, "51发票"))
        return Json::object();

    static Regex const number(pattern({ "发票号码", COLON, NUMBER }));
    // The two bracket styles have a group each and only one can match: "来自【甲】" fills group 1,
    // "来自[甲]" fills group 2. That is why the match is read directly below and not through
    // group_of.
    static Regex const seller_name(R"(来自(?:【(.+?)】|\[(.+?)\]))");
    static Regex const amount(pattern({ R"(金额为\s*)", AMOUNT }));
    static Regex const purchaser_name(pattern({ "购方名称", COLON, R"(([^\s\]]+))" }));

    std::optional<std::string> number_text = group_of(number, m.combined);
    std::optional<std::string> amount_text = group_of(amount, m.combined);
    std::optional<std::string> seller_text;
    if (std::optional<core::RegexMatch> match = seller_name.search(m.combined))
        seller_text = std::string(match->matched(1) ? match->group(1) : match->group(2));
    if (!number_text || !amount_text || !seller_text)
        return Json::object();

    std::string seller = receipt_token(*seller_text);
    std::string total = receipt_amount(*amount_text);
    // No date label is required: the whole text is searched first, and the mail's Date header is
    // used only when that yields nothing.
    std::string day = receipt_date_from_text(m.combined);
    if (day.empty())
        day = receipt_date_from_header(m.email_date);
    if (seller.empty() || total.empty() || day.empty())
        return Json::object();
    std::string purchaser = receipt_token(group_of(purchaser_name, m.combined).value_or(""));
    if (purchaser.empty())
        purchaser = "未知购买方";
    std::string type = receipt_type_from_seller(seller);
    return receipt_record(day, purchaser, seller, total, *number_text, type);
}

// The total, else the largest amount written after a yuan sign.
std::string icloud_amount(std::string_view text)
{
    static Regex const total(pattern({ R"(总计\s*[¥￥]?\s*)", AMOUNT }));
    static Regex const yen(pattern({ R"([¥￥]\s*)", AMOUNT }));
    if (std::optional<std::string> written = group_of(total, text))
        return receipt_amount(*written);
    std::optional<core::Decimal> largest;
    std::string largest_text;
    // Amounts are compared as decimals because text order would put "99.00" above "100.00".
    // Unparsable amounts are skipped, the first of equal amounts stays, and with no usable amount
    // the result is empty, which makes icloud give up.
    for (core::RegexMatch const& match : yen.find_all(text)) {
        std::string amount = receipt_amount(match.group(1));
        std::optional<core::Decimal> value = core::Decimal::parse(amount);
        if (value && (!largest || *value > *largest)) {
            largest = value;
            largest_text = std::move(amount);
        }
    }
    return largest_text;
}

Json icloud(Message const& m)
{
    if (!has(m.lower, "icloud") || !has(m.combined, "文稿"))
        return Json::object();

    // The document number serves as the invoice number, with or without the word 编号 before it.
    static Regex const number(pattern({ "文稿(?:编号)?", COLON, NUMBER }));
    std::optional<std::string> number_text = group_of(number, m.combined);
    if (!number_text)
        return Json::object();
    std::string day = receipt_chinese_date(m.combined);
    std::string total = icloud_amount(m.combined);
    if (day.empty() || total.empty())
        return Json::object();
    // The seller depends on whether the text names the Chinese operator; purchaser and type are
    // fixed, as neither is looked for in the mail.
    std::string seller = has(m.combined, "云上艾珀") || has(m.combined, "云上贵州") ? "云上艾珀（贵州）技术有限公司" : "Apple";
    return receipt_record(day, "个人", seller, total, *number_text, "其他");
}

}

core::Json parse_email_body_receipt_fields(std::string_view subject, std::string_view sender,
    std::string_view body_text, std::string_view email_date)
{
    // The limit counts code points, not bytes: 40 Chinese characters take 120 bytes but just meet
    // it.
    if (core::code_point_count(core::python_strip(body_text)) < BODY_RECEIPT_MIN_CHARS)
        return Json::object();
    Message message { subject, email_date, {}, {} };
    // Sanitising comes before matching so that the patterns run on valid UTF-8. The newlines keep
    // a line-bound pattern from joining the subject or sender to the body.
    message.combined = core::sanitize_utf8(std::string(subject) + "\n" + std::string(sender) + "\n" + std::string(body_text));
    message.lower = core::ascii_lower(message.combined);
    for (auto parser : { baiwang, fpyun, fapiao51, icloud }) {
        if (Json fields = parser(message); !fields.empty())
            return fields;
    }
    return Json::object();
}

}
