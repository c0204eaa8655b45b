/*
 * Reads labelled lines from the text of a rendered mail receipt and turns them into a fields
 * record. The checks on the document itself come before its text is fetched, and the text is then
 * cut down to the part between the marker and the excerpt heading. Each lookup searches that part
 * from its top, so the order of the labels does not matter. A missing date ends the attempt, while
 * other missing fields get a default or stay blank.
 */
#include "extract/email_body_receipt_parser.h"

#include "core/decimal.h"
#include <algorithm>
#include "core/regex.h"
#include "extract/parser_text.h"

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

namespace {

constexpr std::string_view MARKER = "EMAIL_BODY_RECEIPT_CANONICAL";
constexpr std::string_view EXCERPT_HEADER = "原始邮件正文摘录";

// The label, spaces or tabs, a colon, spaces or tabs, then the rest of the line.
std::string labelled(std::string_view block, std::string_view label)
{
    // The first line with the label and a colon wins, even when its value is blank. A longer label
    // that merely starts the same way has no colon at this point, so the search goes on.
    for (std::string const& line : split_lines(block)) {
        if (!line.starts_with(label))
            continue;
        std::string_view rest = std::string_view(line).substr(label.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (rest.starts_with(":"))
            rest.remove_prefix(1);
        else if (rest.starts_with("："))
            rest.remove_prefix(std::string_view("：").size());
        else
            continue;
        return strip(rest);
    }
    return "";
}

}

std::optional<core::Json> try_extract_email_body_receipt_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    if (core::json_string(document.context(), "source_kind") != "email_body_receipt")
        return std::nullopt;
    std::string const& text = document.text();
    size_t marker = text.find(MARKER);
    if (marker == std::string::npos)
        return std::nullopt;
    std::string_view block = std::string_view(text).substr(marker + MARKER.size());
    if (size_t excerpt = block.find(EXCERPT_HEADER); excerpt != std::string_view::npos)
        block = block.substr(0, excerpt);

    std::string amount = labelled(block, "价税合计");
    // Commas go first, so "1,234.5" reaches two_decimals as "1234.5". When that gives nothing
    // back, the amount stays as written, without its commas.
    amount.erase(std::remove(amount.begin(), amount.end(), ','), amount.end());
    if (amount.empty())
        amount = "0.00";
    else if (std::string written = two_decimals(amount); !written.empty())
        amount = written;
    std::string date;
    // Digits are kept in order up to eight, so "2025年03月07日 14:20" gives "20250307" and the time
    // is dropped.
    for (char c : labelled(block, "开票日期")) {
        if (c >= '0' && c <= '9' && date.size() < 8)
            date += c;
    }
    if (date.empty())
        return std::nullopt;
    std::string purchaser = labelled(block, "购买方名称");
    std::string seller = labelled(block, "销售方名称");
    std::string type = labelled(block, "票据类型");
    return fields_record(true, date, purchaser.empty() ? "未知购买方" : purchaser, seller.empty() ? "未知开票方" : seller,
        amount, labelled(block, "发票代码"), labelled(block, "发票号码"), type.empty() ? "其他" : type);
}

}
