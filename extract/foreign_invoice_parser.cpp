/*
 * Turns the text of an English PDF invoice into one record of fields, or gives nullopt when a
 * needed part is missing. Number and date are matched on the raw text, while seller, purchaser and
 * amount come from separate passes over the trimmed lines. Those passes depend on line order and
 * on labels that fill a whole line.
 */
#include "extract/foreign_invoice_parser.h"

#include "core/regex.h"
#include "extract/english_dates.h"
#include "extract/parser_text.h"

#include <algorithm>
#include <array>

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

std::optional<core::Json> try_extract_foreign_invoice_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists())
        return std::nullopt;
    std::string const& text = document.text();
    if (!contains(text, "Invoice #") || !contains(text, "Invoice Date:"))
        return std::nullopt;
    std::vector<std::string> lines;
    // Blank lines are dropped, so the ten, four and three line windows below count only lines with
    // text.
    for (auto const& line : split_lines(text)) {
        std::string trimmed = strip(line);
        if (!trimmed.empty())
            lines.push_back(std::move(trimmed));
    }
    static Regex const number_re(R"(Invoice\s+#\s*([A-Za-z0-9\-]+))", Regex::CaseInsensitive);
    static Regex const date_re(R"(Invoice Date:\s*([^\n]*))");
    auto number = number_re.search(text);
    auto date_text = date_re.search(text);
    if (!number || !date_text)
        return std::nullopt;

    static Regex const invoice_hash(R"(invoice\s+#)", Regex::CaseInsensitive);
    static Regex const street(R"(^\d{1,6}[-\s])");
    constexpr std::array<std::string_view, 6> STATUS_WORDS { "paid", "unpaid", "overdue", "canceled", "cancelled", "refunded" };
    std::string seller;
    // The seller is the first line near the top that is no status word, number-led line or country
    // name. Meeting the invoice number line first leaves it empty, and the final check then gives
    // nullopt.
    for (size_t i = 0; i < lines.size() && i < 10; ++i) {
        std::string lower = ascii_lower(lines[i]);
        if (std::find(STATUS_WORDS.begin(), STATUS_WORDS.end(), lower) != STATUS_WORDS.end())
            continue;
        if (invoice_hash.contains(lines[i]))
            break;
        if (street.contains(lines[i]) || lower == "united states" || lower == "canada")
            continue;
        seller = lines[i];
        break;
    }

    static Regex const three_digits(R"(\d{3,})");
    std::string purchaser;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ascii_lower(lines[i]) != "invoiced to")
            continue;
        // Lines with three digits in a row, such as "Suite 1200", are passed over as unlikely
        // names.
        for (size_t j = i + 1; j < lines.size() && j <= i + 4; ++j) {
            if (!three_digits.contains(lines[j])) {
                purchaser = lines[j];
                break;
            }
        }
        break;
    }
    if (purchaser.empty())
        purchaser = "个人";

    // Totals may be grouped in thousands ("$1,234.00"): the groups are part of the number.
    static Regex const amount_re(R"(\$?\s*(\d{1,3}(?:,\d{3})+(?:\.\d{2})?|\d+(?:\.\d{2})?)\s*(?:USD)?)", Regex::CaseInsensitive);
    static Regex const dollar_usd(R"(\$\s*(\d{1,3}(?:,\d{3})+(?:\.\d{2})?|\d+(?:\.\d{2})?)\s*USD)", Regex::CaseInsensitive);
    std::vector<std::string> amounts;
    // Each "total" label adds at most one amount, and the last one wins: "$1,234.00" then
    // "$1,300.00" leaves "1,300.00", which loses its comma before two_decimals. Totals below a
    // "transactions" line are not collected.
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string lower = ascii_lower(lines[i]);
        if (lower == "transactions")
            break;
        if (lower != "total")
            continue;
        for (size_t j = i + 1; j < lines.size() && j <= i + 3; ++j) {
            if (auto m = amount_re.search(lines[j])) {
                amounts.emplace_back(m->group(1));
                break;
            }
        }
    }
    // Without a labelled total, only numbers with both a dollar sign and USD count, again the last
    // one.
    if (amounts.empty()) {
        for (auto const& m : dollar_usd.find_all(text))
            amounts.emplace_back(m.group(1));
    }
    std::string amount;
    if (!amounts.empty()) {
        std::string last = amounts.back();
        last.erase(std::remove(last.begin(), last.end(), ','), last.end());
        amount = two_decimals(last);
    }
    std::string date = parse_english_ordinal_date_to_yyyymmdd(date_text->group(1));
    if (seller.empty() || date.empty() || amount.empty())
        return std::nullopt;
    return fields_record(true, date, purchaser, seller, amount, "", std::string(number->group(1)), "其他");
}

}
