/*
 * Judges whether extracted fields suffice for filing and builds file names from them. Field values
 * are cleaned one by one before they are joined, so the separators in a name come from the
 * builders. The builders return a name in parts, and fit_filename then shortens the tail to
 * whatever length test the caller supplies. The minimum-field check is separate: the builders do
 * not call it and put fallback words in place of absent fields.
 */
#include "extract/file_naming.h"

#include "core/unicode.h"
#include "extract/invoice_fields.h"

#include <algorithm>

namespace tallywick::extract {

namespace {

bool is_name_breaking(char32_t cp)
{
    switch (cp) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
    case U'\r':
    case U'\n':
        return true;
    default:
        return false;
    }
}

// Covers the C0 range, DEL and the C1 range. Tab and other whitespace in these ranges are caught
// earlier by the space test in safe_filename.
bool is_control(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string strip_trailing_dots_and_spaces(std::string text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The fallback is used when the member is not found; one that is found but cleans to nothing
// leaves a blank part in the name.
std::string named_part(core::Json const& fields, char const* key, char const* absent)
{
    auto const* value = core::json_member(fields, key);
    return value ? safe_filename(*value) : std::string(absent);
}

}

std::string safe_filename(std::string_view text)
{
    std::u32string in = core::utf8_to_u32(core::python_strip(text));
    std::u32string out;
    out.reserve(in.size());
    bool in_space_run = false;
    for (char32_t cp : in) {
        // This test must come before the whitespace test, or CR and LF would become spaces instead
        // of "_". Either kind of "_" also ends a space run, so "a / b" gives "a _ b" and "a \t b"
        // gives "a b".
        if (is_name_breaking(cp)) {
            out.push_back(U'_');
            in_space_run = false;
        } else if (core::is_python_space(cp)) {
            if (!in_space_run)
                out.push_back(U' ');
            in_space_run = true;
        } else {
            out.push_back(is_control(cp) ? U'_' : cp);
            in_space_run = false;
        }
    }
    return core::u32_to_utf8(out);
}

std::string safe_filename(core::Json const& value)
{
    // The explicit string_view selects the text overload above.
    return safe_filename(std::string_view(value_text(value)));
}

bool is_meaningful_archive_date(std::string_view raw)
{
    std::string text = core::python_strip(raw);
    if (text.empty() || text == "UnknownDate" || text == "未知" || text == "未知日期")
        return false;
    // Counts digits and does not check the calendar: "2025-03-07" has eight and passes, "2025-3-7"
    // has six and does not.
    return std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) >= 8;
}

bool is_positive_amount(core::Json const& value)
{
    // A value that parse_amount rejects by throwing RecordTypeError counts as not positive, so
    // callers get a plain false.
    try {
        auto amount = parse_amount(value);
        return amount && amount->sign() > 0;
    } catch (RecordTypeError const&) {
        return false;
    }
}

bool is_meaningful_seller(std::string_view raw)
{
    std::string text = core::unicode_lower(core::python_strip(raw));
    // Entries must be lower case, because the seller is lower-cased before the comparison.
    static constexpr std::string_view unknown[] = { "", "unknownseller", "未知", "暂无抬头", "未知开票方", "无法读取商户" };
    return std::find(std::begin(unknown), std::end(unknown), text) == std::end(unknown);
}

bool has_minimum_archive_fields(core::Json const& fields)
{
    if (!fields.is_object() || fields.empty())
        return false;
    std::string type = core::python_strip(field_text(fields, "Type"));
    std::string date = field_text(fields, type == "火车票" ? "Departure_Date" : "Date");
    auto const* amount = core::json_member(fields, "Amount");
    bool dated = is_meaningful_archive_date(date);
    bool positive = amount && is_positive_amount(*amount);
    if (type == "非目标公司发票")
        return dated && positive;
    return dated && positive && is_meaningful_seller(field_text(fields, "Seller"));
}

std::string archive_display_type(core::Json const& fields)
{
    std::string type = named_part(fields, "Type", "未知分类");
    auto const* itinerary = core::json_member(fields, "_is_itinerary");
    auto const* folio = core::json_member(fields, "_is_folio");
    // The itinerary flag is tested first, so it wins when both flags are set.
    if (itinerary && is_truthy(*itinerary))
        return type + "行程单";
    if (folio && is_truthy(*folio))
        return "住宿水单";
    return type;
}

FileNameParts build_archive_filename(core::Json const& fields, std::string_view extension)
{
    FileNameParts parts;
    parts.extension = std::string(extension);
    if (core::python_strip(field_text(fields, "Type")) == "火车票") {
        // Date is used when the Departure_Date member is not found; a departure date that is
        // present but blank stays blank.
        std::string date = core::json_member(fields, "Departure_Date") ? named_part(fields, "Departure_Date", "")
                                                           : named_part(fields, "Date", "UnknownDate");
        parts.head = date + "-" + named_part(fields, "Departure_City", "未知起始") + "-"
            + named_part(fields, "Destination_City", "未知终点") + "-火车票";
        return parts;
    }
    // A complete record gives a head such as "20250307_餐饮_12.00_", with the seller following as
    // the part that may be cut.
    parts.head = named_part(fields, "Date", "UnknownDate") + "_" + archive_display_type(fields) + "_"
        + named_part(fields, "Amount", "0.00") + "_";
    parts.tail = named_part(fields, "Seller", "UnknownSeller");
    return parts;
}

FileNameParts build_rescue_filename(std::string_view prefix, std::string_view source_stem, std::string_view extension)
{
    return { std::string(prefix) + "_", std::string(source_stem), std::string(extension) };
}

FileNameParts fit_filename(FileNameParts parts, std::function<bool(std::string const& name)> const& fits)
{
    // An extension of nothing but dots and spaces, such as ".", would leave the whole name ending
    // in one.
    if (strip_trailing_dots_and_spaces(parts.extension).empty())
        parts.extension.clear();
    size_t keep = core::code_point_count(parts.tail);
    // Drops one code point per round and asks again with the full name. The head is not cut here,
    // so with the tail used up the name may still fail the test, and the caller has to allow for
    // that.
    while (keep > 0 && !fits(parts.head + core::utf8_truncate(parts.tail, keep) + parts.extension))
        --keep;
    parts.tail = core::utf8_truncate(parts.tail, keep);
    // A name must not end in a dot or a space (Windows drops them, so two names
    // could meet); the stem keeps the shape pairing splits on "_".
    std::string stem = strip_trailing_dots_and_spaces(parts.head + parts.tail);
    // Stripping can reach into the head when the tail is blank or all dots and spaces. Heads from
    // the two builders here end in "_" or "火车票", which stops it; a head such as "a. " would itself
    // shrink to "a".
    if (stem.size() < parts.head.size()) {
        parts.head = stem;
        parts.tail.clear();
    } else {
        parts.tail = stem.substr(parts.head.size());
    }
    return parts;
}

}
