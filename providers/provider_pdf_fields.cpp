/*
 * Reads invoice fields from PDF text with patterns compiled once from a family's rules. Labelled
 * values are taken first, and the amount alone has a fallback that needs no label. Names, date and
 * amount are normalized before they are returned.
 */
#include "providers/provider_pdf_fields.h"

#include "providers/provider_text.h"

namespace tallywick::providers {

namespace {

namespace text = provider_text;

std::string first_group(core::Regex const& pattern, std::string_view subject)
{
    auto match = pattern.search(subject);
    // No match gives an empty string, which the amount steps below use as their signal to try the
    // next source.
    return match ? std::string(match->group(1)) : std::string();
}

std::string amount_pattern(std::string_view label, std::string_view suffix)
{
    // The amount must remain group 1, so a capturing group in the suffix would shift it.
    // "价税合计：¥120.50" yields "120.50", while "120" without decimals does not match.
    return std::string(label) + "(?:" + std::string(suffix) + ")?[:：]?\\s*[¥￥]?\\s*([0-9]+\\.[0-9]{2})";
}

}

PdfFieldReader::PdfFieldReader(PdfFieldRules const& rules)
    : m_number("发票号码[:：]?\\s*(" + std::string(rules.number_digits) + ")")
    , m_code("发票代码[:：]?\\s*(" + std::string(rules.number_digits) + ")")
    , m_date("开票日期[:：]?\\s*(20[0-9]{2}[-/.年][0-9]{1,2}[-/.月][0-9]{1,2})")
    , m_purchaser("购买方名称[:：]?\\s*(\\S+)")
    , m_seller("销售方名称[:：]?\\s*(\\S+)")
    , m_total(amount_pattern("价税合计", rules.amount_label_suffix))
    , m_invoice_amount(amount_pattern("发票金额", rules.amount_label_suffix))
    , m_unlabelled_amount(rules.unlabelled_amount)
{
}

PdfInvoiceFields PdfFieldReader::read(std::string_view pdf_text) const
{
    PdfInvoiceFields fields;
    fields.invoice_number = first_group(m_number, pdf_text);
    fields.invoice_code = first_group(m_code, pdf_text);
    fields.invoice_date = text::normalize_date(first_group(m_date, pdf_text));
    fields.purchaser = text::token(first_group(m_purchaser, pdf_text));
    fields.seller = text::token(first_group(m_seller, pdf_text));

    // The amount patterns allow no separator between digits, so "1,234.50" has to become "1234.50"
    // first.
    std::string amount_text = text::remove_group_separators(pdf_text);
    std::string amount = first_group(m_total, amount_text);
    // The total including tax wins when both labels are present.
    if (amount.empty())
        amount = first_group(m_invoice_amount, amount_text);
    if (amount.empty()) {
        if (m_unlabelled_amount == UnlabelledAmount::LargestValue) {
            amount = text::largest_money_value(amount_text).value_or("");
        } else {
            auto all = text::money_values(amount_text);
            if (!all.empty())
                amount = all.back();
        }
    }
    fields.amount = text::normalize_amount(amount);
    return fields;
}

}
