/*
 * Offers the text helpers that parsers build on: cleaning and splitting UTF-8 text, testing for
 * CJK characters, and turning matched pieces into dates, amounts and a result record. The
 * functions keep no state, and the conversions report unusable input as an empty string instead of
 * throwing.
 */
#include "extract/parser_text.h"

#include "core/decimal.h"
#include "core/unicode.h"

#include <date/date.h>

#include <charconv>
#include <cstdio>

namespace tallywick::extract::parser_text {

std::string replace_no_break_spaces(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // U+00A0 is the byte pair C2 A0 in UTF-8. Both bytes must match, since C2 also starts
        // other characters, and the pair becomes one space.
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string remove_whitespace(std::string_view text) { return core::remove_python_spaces(text); }

std::string strip(std::string_view text) { return core::python_strip(text); }

// A final break adds no empty line: "a\r\nb\n" gives "a" and "b", and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < text.size())
        lines.emplace_back(text.substr(start));
    return lines;
}

std::string collapse_and_strip(std::string_view text, std::u32string_view extra_strip)
{
    std::u32string out;
    bool in_space = false;
    for (char32_t cp : core::utf8_to_u32(text)) {
        if (core::is_python_space(cp)) {
            in_space = true;
            continue;
        }
        // The space is written only once another character follows and something precedes it, so
        // outer whitespace never reaches the output.
        if (in_space && !out.empty())
            out += U' ';
        in_space = false;
        out += cp;
    }
    // The space is in the set as well, so blanks uncovered by removing an extra character go too:
    // ": A :" with ":" as extra gives "A".
    auto stripped = [&](char32_t cp) { return cp == U' ' || extra_strip.find(cp) != std::u32string_view::npos; };
    size_t b = 0, e = out.size();
    while (b < e && stripped(out[b]))
        ++b;
    while (e > b && stripped(out[e - 1]))
        --e;
    return core::u32_to_utf8(std::u32string_view(out).substr(b, e - b));
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Covers the block U+4E00 to U+9FFF only; extension blocks and radical forms do not count.
bool is_cjk_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

bool has_cjk_ideograph(std::string_view text)
{
    for (char32_t cp : core::utf8_to_u32(text)) {
        if (is_cjk_ideograph(cp))
            return true;
    }
    return false;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

namespace {

// Gives -1 for empty text, trailing characters or overflow. No part of a date may be -1, so ymd()
// turns it into "".
int to_int(std::string_view digits)
{
    // Unicode digits of other scripts are read through NFKC first.
    std::string ascii = core::nfkc(digits);
    int value = -1;
    auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (ec != std::errc() || ptr != ascii.data() + ascii.size())
        return -1;
    return value;
}

}

std::string ymd(int year, int month, int day)
{
    // The ranges are checked first, so the conversions to unsigned below never see a negative
    // number. 20230229 passes here and is refused by ok().
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
        return "";
    date::year_month_day d { date::year(year), date::month(static_cast<unsigned>(month)),
        date::day(static_cast<unsigned>(day)) };
    if (!d.ok())
        return "";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", year, month, day);
    return buffer;
}

std::string ymd(std::string_view year, std::string_view month, std::string_view day)
{
    return ymd(to_int(year), to_int(month), to_int(day));
}

std::string two_decimals(std::string_view number)
{
    // NFKC first, so full-width digits and a full-width point are read as well.
    auto value = core::Decimal::parse(core::nfkc(number));
    if (!value)
        return "";
    return value->rounded(2).to_string();
}

core::Json fields_record(bool is_invoice, std::string date, std::string purchaser, std::string seller,
    std::string amount, std::string invoice_code, std::string invoice_number, std::string type)
{
    core::Json record = core::Json::object();
    record["is_invoice"] = is_invoice;
    record["Date"] = std::move(date);
    record["Purchaser"] = std::move(purchaser);
    record["Seller"] = std::move(seller);
    record["Amount"] = std::move(amount);
    record["InvoiceCode"] = std::move(invoice_code);
    record["InvoiceNumber"] = std::move(invoice_number);
    // Copied here because the next line moves `type` away; the two lines cannot change places.
    record["Type"] = type;
    record["category"] = std::move(type);
    record["Departure_Date"] = "";
    record["Departure_City"] = "";
    record["Destination_City"] = "";
    return record;
}

}
