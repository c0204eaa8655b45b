#pragma once

#include "core/regex.h"

#include <string>
#include <string_view>

// The invoice fields that a provider's PDF, as text, states under its Chinese labels
// (发票号码, 发票代码, 开票日期, 购买方名称, 销售方名称, 价税合计 / 发票金额). The
// families read the same labels but differ in a few rules, so each family gives its
// own PdfFieldRules and turns the typed result into its own record.
namespace tallywick::providers {

// Where the amount comes from when neither amount label matches.
enum class UnlabelledAmount {
    LastValue,    // the last "digits.two digits" number of the text
    LargestValue, // the numerically largest one (the first of equal ones)
};

struct PdfFieldRules {
    // Pattern of the digits of the invoice number and code, e.g. "[0-9]{8,}".
    std::string_view number_digits;
    // Pattern of what may stand between an amount label and its colon, e.g. "(小写)".
    std::string_view amount_label_suffix;
    UnlabelledAmount unlabelled_amount;
};

// Every field as read: empty when the text does not state it. Names are tokens
// (white space removed), the date "YYYY-MM-DD", the amount with two decimals.
struct PdfInvoiceFields {
    std::string invoice_number;
    std::string invoice_code;
    std::string seller;
    std::string purchaser;
    std::string amount;
    std::string invoice_date;
};

// Compiles a family's rules once; read() may then run from any thread.
class PdfFieldReader {
public:
    explicit PdfFieldReader(PdfFieldRules const& rules);

    PdfInvoiceFields read(std::string_view pdf_text) const;

private:
    core::Regex m_number;
    core::Regex m_code;
    core::Regex m_date;
    core::Regex m_purchaser;
    core::Regex m_seller;
    core::Regex m_total;
    core::Regex m_invoice_amount;
    UnlabelledAmount m_unlabelled_amount;
};

}
