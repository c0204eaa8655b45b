/*
 * Reads hotel bills from a document's plain text with regular expressions and returns a fields
 * record, or nothing when a needed field is missing. The generic reader checks for marks first,
 * then gets amount, date and guest from helpers that try several print layouts in a fixed order
 * and stop at the first usable value. The second reader calls the generic one and turns to its own
 * fixed layout only if that gives nothing. The patterns are static, so they are compiled once and
 * shared by later calls.
 */
#include "extract/hotel_folio_parser.h"

#include "core/decimal.h"
#include "core/regex.h"
#include "extract/english_dates.h"
#include "extract/parser_text.h"

#include <algorithm>
#include <array>

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

namespace {

// Takes 1,234.56 and 1234.56 but not 1234, since the two decimals are required. It brings its own
// capture group, which counts in the group numbers of a pattern built around it.
constexpr std::string_view GROUPED_TOKEN = R"(((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))";

// Lines that are blank after cleaning are dropped, so the front entry is the first visible line,
// which the generic reader takes as the seller.
std::vector<std::string> folio_lines(std::string_view text, std::u32string_view strip_chars)
{
    std::vector<std::string> lines;
    for (auto const& line : split_lines(text)) {
        std::string cleaned = collapse_and_strip(line, strip_chars);
        if (!cleaned.empty())
            lines.push_back(std::move(cleaned));
    }
    return lines;
}

// Commas removed; above zero written with two decimals; zero gives nothing; a text
// that is no number is kept as it is.
std::optional<std::string> non_zero(std::string_view candidate)
{
    std::string digits(candidate);
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    auto value = core::Decimal::parse(digits);
    if (!value)
        return digits.empty() ? std::nullopt : std::optional<std::string>(digits);
    // A zero such as 0.00 gives nothing, so that folio_amount goes on to its next layout instead
    // of answering with it.
    if (value->abs().is_zero())
        return std::nullopt;
    return value->rounded(2).to_string();
}

// Tries the printed label, then the GN and GF marks, then the firstName and lastName pair. A pair
// counts only if both halves hold text. GN goes in front of GF, while the last name goes in front
// of the first: firstName "Wei" with lastName "Li" gives "Li, Wei". The fixed fallback keeps the
// result from being empty.
std::string guest_name(std::string_view text)
{
    static Regex const labelled(R"(客人姓名[:：]?\s*([\x{4E00}-\x{9FFF}A-Za-z, ]{1,40}))");
    static Regex const given(R"(GN:([^|]*))");
    static Regex const family(R"(GF:([^|]*))");
    static Regex const first_name(R"re("?firstName"?\s*[:=]\s*"([^"]*)")re");
    static Regex const last_name(R"re("?lastName"?\s*[:=]\s*"([^"]*)")re");
    if (auto m = labelled.search(text)) {
        std::string name = collapse_and_strip(m->group(1), U":：");
        if (!name.empty())
            return name;
    }
    auto gn = given.search(text);
    auto gf = family.search(text);
    if (gn && gf) {
        std::string a = strip(gn->group(1)), b = strip(gf->group(1));
        if (!a.empty() && !b.empty())
            return a + ", " + b;
    }
    auto fn = first_name.search(text);
    auto ln = last_name.search(text);
    if (fn && ln) {
        std::string a = strip(fn->group(1)), b = strip(ln->group(1));
        if (!a.empty() && !b.empty())
            return b + ", " + a;
    }
    return "个人";
}

}

namespace hotel_folio {

// Goes through the layouts from the most specific to plain labels. Only the first match of a
// pattern is tested: if it is zero, the next pattern is tried, not the next match.
std::string folio_amount(std::string_view text)
{
    static Regex const total_below(std::string(R"(Total\s*\n\s*)") + std::string(GROUPED_TOKEN), Regex::CaseInsensitive);
    if (auto m = total_below.search(text)) {
        if (auto amount = non_zero(m->group(1)))
            return *amount;
    }
    static Regex const folio_block(R"(\[FOLIO:(.*?)\])", Regex::CaseInsensitive | Regex::DotAll);
    if (auto m = folio_block.search(text)) {
        // The amounts behind a bar are added up: "[FOLIO:Room|300.00|Tax|18.50]" gives 318.50. A
        // block without such an amount leaves any false and falls through.
        static Regex const piped(R"(\|(\d+\.\d{2}))");
        core::Decimal sum;
        bool any = false;
        for (auto const& p : piped.find_all(m->group(1))) {
            if (auto value = core::Decimal::parse(p.group(1))) {
                sum += *value;
                any = true;
            }
        }
        if (any) {
            if (auto amount = non_zero(sum.to_string()))
                return *amount;
        }
    }
    // Needs a line with a dashed date followed by two lines that each begin with an amount. The
    // second amount only confirms the layout; the first is the result.
    static Regex const dated_pair(std::string(R"(\b\d{2}-\d{2}-\d{2}\b[^\n]*\n\s*)") + std::string(GROUPED_TOKEN)
        + R"([^\n]*\n\s*)" + std::string(GROUPED_TOKEN));
    if (auto m = dated_pair.search(text)) {
        if (auto amount = non_zero(m->group(1)))
            return *amount;
    }
    // The order decides when several labels are present: payment total, consumption total, then
    // balance. The first two patterns also take whole numbers, so 350 becomes 350.00.
    static std::array<Regex, 4> const labelled {
        Regex(R"(付款合计\s*(\d+(?:\.\d{2})?))"),
        Regex(R"(消费合计\s*(\d+(?:\.\d{2})?))"),
        Regex(R"(Balance\s*(?:CNY)?\s*((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))", Regex::CaseInsensitive),
        Regex(R"("?balance"?\s*[:=]\s*"?((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))"),
    };
    for (Regex const& re : labelled) {
        if (auto m = re.search(text)) {
            if (auto amount = non_zero(m->group(1)))
                return *amount;
        }
    }
    return "";
}

std::string parse_hotel_folio_date(std::string_view text)
{
    // The print date is preferred to the departure date.
    static Regex const printed(R"(打印日期[:：]?\s*(20\d{2})[-/.](\d{1,2})[-/.](\d{1,2}))");
    // The loop below tries this only when no print date matched. Both patterns capture year, month
    // and day in that order.
    static Regex const departed(R"(离店日期[:：]?\s*(20\d{2})[-/.](\d{1,2})[-/.](\d{1,2}))");
    for (Regex const* re : { &printed, &departed }) {
        if (auto m = re->search(text))
            return ymd(m->group(1), m->group(2), m->group(3));
    }
    static Regex const printed_on(R"(PRINTED\s+ON\s+(\d{1,2})-([A-Za-z]{3})-(\d{2}))", Regex::CaseInsensitive);
    if (auto m = printed_on.search(text)) {
        int month = english_month_number(m->group(2));
        // "PRINTED ON 05-MAR-24" gives year 2024, month 3, day 05. Three letters that are no month
        // name fall through to the next layout.
        if (month > 0)
            return ymd("20" + std::string(m->group(3)), std::to_string(month), std::string(m->group(1)));
    }
    static Regex const gd(R"(GD:\s*(\d{4})-(\d{1,2})-(\d{1,2}))", Regex::CaseInsensitive);
    if (auto m = gd.search(text))
        return ymd(m->group(1), m->group(2), m->group(3));
    // Day first: 15/03/24 is passed on as 2024, 03, 15.
    static Regex const dep_date(R"("?depDate"?\s*[:=]\s*"?(\d{1,2})/(\d{1,2})/(\d{2})\b)");
    if (auto m = dep_date.search(text))
        return ymd("20" + std::string(m->group(3)), std::string(m->group(2)), std::string(m->group(1)));
    // A bare dashed date does not show its field order, so it is read only when the text names
    // this chain, and then month first: 03-15-24 is passed on as 2024, 03, 15.
    if (contains(ascii_lower(text), "marriott") || contains(text, "万豪")) {
        static Regex const dashed(R"(\b(\d{2})-(\d{2})-(\d{2})\b)");
        if (auto m = dashed.search(text))
            return ymd("20" + std::string(m->group(3)), std::string(m->group(1)), std::string(m->group(2)));
    }
    return "";
}

}

std::optional<core::Json> try_extract_generic_hotel_folio_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists())
        return std::nullopt;
    std::string const& text = document.text();
    if (text.empty())
        return std::nullopt;
    // Without whitespace and in lower case, "Guest Folio" and a label broken over two lines still
    // match the marks below.
    std::string compact = ascii_lower(remove_whitespace(text));
    if (contains(compact, "电子发票") || contains(compact, "发票号码"))
        return std::nullopt;
    bool folio = false, hotel = false;
    for (std::string_view mark : { "结账单", "住宿明细", "宾客账单", "guestfolio", "folio", "balance" })
        folio = folio || contains(compact, mark);
    for (std::string_view mark : { "酒店", "hotel", "入住日期", "arrival", "departure" })
        hotel = hotel || contains(compact, mark);
    // One mark from each list is needed, because a word such as "balance" alone also occurs in
    // papers that have nothing to do with a hotel.
    if (!folio || !hotel)
        return std::nullopt;
    std::vector<std::string> lines = folio_lines(text, U":：");
    if (lines.empty())
        return std::nullopt;
    std::string seller = lines.front();
    std::string amount = hotel_folio::folio_amount(text);
    std::string date = hotel_folio::parse_hotel_folio_date(text);
    if (seller.empty() || amount.empty() || date.empty())
        return std::nullopt;
    return fields_record(true, date, guest_name(text), seller, amount, "", "", "住宿水单");
}

std::optional<core::Json> try_extract_ihg_folio_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    // The marks required below also satisfy the generic check, so a bill of this layout gets past
    // here when it carries an invoice label or the generic reading lacks an amount or date, as
    // with bare slashed dates.
    if (auto generic = try_extract_generic_hotel_folio_from_pdf_text(document))
        return generic;
    std::string const& text = document.text();
    if (text.empty())
        return std::nullopt;
    std::string lower = ascii_lower(text);
    for (std::string_view mark : { "folio no.", "arrival", "departure", "room charge", "reference", "ihg reward club" }) {
        if (!contains(lower, mark))
            return std::nullopt;
    }
    std::vector<std::string> lines = folio_lines(text, U":");
    // Month first: 03/15/24 is passed on as 2024, 03, 15. The first such date in the text is used.
    static Regex const slashed(R"(\b(\d{2})/(\d{2})/(\d{2})\b)");
    std::string date;
    if (auto m = slashed.search(text))
        date = ymd("20" + std::string(m->group(3)), std::string(m->group(1)), std::string(m->group(2)));
    static Regex const balance(R"(Balance\s*(\d{1,3}(?:,\d{3})*\.\d{2}))", Regex::CaseInsensitive);
    static Regex const total(R"(Total\s*(\d{1,3}(?:,\d{3})*\.\d{2}))", Regex::CaseInsensitive);
    std::string amount;
    // The balance is preferred; the total is read only if no balance matches.
    for (Regex const* re : { &balance, &total }) {
        if (auto m = re->search(text)) {
            amount = m->group(1);
            break;
        }
    }
    if (date.empty() || amount.empty())
        return std::nullopt;
    amount.erase(std::remove(amount.begin(), amount.end(), ','), amount.end());
    for (size_t i = 0; i < lines.size(); ++i) {
        // Compares the whole line, so "Reference" inside a sentence does not start the party
        // block. A trailing colon was already stripped by folio_lines.
        if (ascii_lower(lines[i]) != "reference")
            continue;
        std::vector<std::string> parties;
        // Looks at no more than five lines after the heading; skipped lines use up that window
        // too.
        for (size_t j = i + 1; j < lines.size() && j <= i + 5; ++j) {
            if (lines[j] == "Guest Signature _____________________" || lines[j] == "Reference")
                continue;
            parties.push_back(lines[j]);
        }
        if (parties.size() < 2)
            return std::nullopt;
        // The first remaining line is the guest and the second the seller.
        return fields_record(true, date, parties[0], parties[1], amount, "", "", "住宿水单");
    }
    return std::nullopt;
}

}
