#include "mail/body_receipt_layout.h"

#include "core/regex.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tallywick::mail {

namespace {

constexpr size_t HEADER_LINES = 9;

// The header's labels and the fields they print, in order, after the marker and the
// source line.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> LABELLED_FIELDS { {
    { "发票号码", "InvoiceNumber" },
    { "发票代码", "InvoiceCode" },
    { "开票日期", "Date" },
    { "购买方名称", "Purchaser" },
    { "销售方名称", "Seller" },
    { "价税合计", "Amount" },
    { "票据类型", "Type" },
} };

bool is_control(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

// A header value on one line: control characters (a line break above all) dropped.
std::string one_line(std::string_view text)
{
    std::u32string cps = core::utf8_to_u32(text);
    std::erase_if(cps, is_control);
    return core::u32_to_utf8(cps);
}

std::string field_value(core::Json const& fields, std::string_view key)
{
    if (!fields.is_object())
        return "";
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string())
        return "";
    return one_line(it->get<std::string>());
}

// Line boundaries of Unicode text: LF, CR, VT, FF, the separators 0x1C-0x1E, NEL, LS, PS.
bool is_line_break(char32_t cp)
{
    switch (cp) {
    case U'\n': case U'\r': case U'\v': case U'\f': case 0x1C: case 0x1D: case 0x1E: case 0x85: case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// The first `limit` lines of the body that are not blank, stripped; a tab or other
// control character inside a line is written as a space.
std::vector<std::string> excerpt_lines(std::string_view body_text, size_t limit)
{
    std::vector<std::string> lines;
    std::u32string cps = core::utf8_to_u32(body_text);
    size_t start = 0;
    while (start <= cps.size() && lines.size() < limit) {
        size_t end = start;
        while (end < cps.size() && !is_line_break(cps[end]))
            ++end;
        std::u32string line = cps.substr(start, end - start);
        std::replace_if(line.begin(), line.end(), is_control, U' ');
        if (std::string stripped = core::python_strip(core::u32_to_utf8(line)); !stripped.empty())
            lines.push_back(std::move(stripped));
        if (end < cps.size() && cps[end] == U'\r' && end + 1 < cps.size() && cps[end + 1] == U'\n')
            ++end;
        start = end + 1;
    }
    return lines;
}

// The largest size up to the normal one at which the whole line fits between the
// margins.
float fitting_size(std::string_view line, GlyphEms const& ems)
{
    float ems_wide = receipt_text_width(line, 1, ems);
    float room = RECEIPT_PAGE_WIDTH - 2 * RECEIPT_MARGIN;
    if (ems_wide * RECEIPT_FONT_SIZE <= room)
        return RECEIPT_FONT_SIZE;
    // A shade under the exact quotient, so rounding never pushes the line past the margin.
    return room / ems_wide * 0.9999f;
}

std::vector<std::string> pieces_of(std::string const& line)
{
    std::u32string cps = core::utf8_to_u32(line);
    if (cps.size() <= RECEIPT_PIECE_CHARS)
        return { line };
    std::vector<std::string> pieces;
    for (size_t at = 0; at < cps.size(); at += RECEIPT_PIECE_CHARS)
        pieces.push_back(core::u32_to_utf8(std::u32string_view(cps).substr(at, RECEIPT_PIECE_CHARS)));
    return pieces;
}

}

std::vector<std::string> email_body_receipt_lines(core::Json const& fields, std::string_view body_text,
    std::string_view source_email_id)
{
    std::vector<std::string> lines;
    lines.reserve(HEADER_LINES + 2 + RECEIPT_EXCERPT_LINES);
    lines.emplace_back(BODY_RECEIPT_MARKER);
    lines.push_back("来源邮件ID: " + one_line(core::sanitize_utf8(source_email_id)));
    for (auto const& [label, key] : LABELLED_FIELDS)
        lines.push_back(std::string(label) + ": " + field_value(fields, key));
    lines.emplace_back();
    lines.emplace_back(BODY_RECEIPT_EXCERPT_HEADER);
    for (std::string& line : excerpt_lines(core::sanitize_utf8(body_text), RECEIPT_EXCERPT_LINES))
        lines.push_back(std::move(line));
    return lines;
}

float receipt_text_width(std::string_view text, float size, GlyphEms const& ems)
{
    float width = 0;
    for (char32_t cp : core::utf8_to_u32(text))
        width += ems(cp);
    return width * size;
}

std::vector<ReceiptPage> lay_out_email_body_receipt(std::vector<std::string> lines, GlyphEms const& ems)
{
    std::vector<ReceiptPage> pages(1);
    float y = RECEIPT_MARGIN;
    auto place = [&](std::string text, float size) {
        if (y > RECEIPT_PAGE_HEIGHT - RECEIPT_MARGIN) {
            pages.emplace_back();
            y = RECEIPT_MARGIN;
        }
        pages.back().push_back(ReceiptLine { y, size, std::move(text) });
        y += RECEIPT_LINE_ADVANCE;
    };
    for (size_t index = 0; index < lines.size(); ++index) {
        if (index < HEADER_LINES) {
            float size = fitting_size(lines[index], ems);
            place(std::move(lines[index]), size);
            continue;
        }
        for (std::string& piece : pieces_of(lines[index]))
            place(std::move(piece), RECEIPT_FONT_SIZE);
    }
    return pages;
}

std::string build_email_body_receipt_filename(std::string_view email_id, core::Json const& fields)
{
    static core::Regex const non_word(R"(\W+)");
    std::string number = non_word.replace_all(field_value(fields, "InvoiceNumber"), "");
    if (!number.empty())
        return "email_body_receipt_" + number + ".pdf";
    std::string id = non_word.replace_all(core::sanitize_utf8(email_id), "");
    return "email_body_receipt_" + (id.empty() ? std::string("unknown") : id) + ".pdf";
}

}
