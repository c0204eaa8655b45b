#pragma once

#include "core/json.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Where each line of the canonical receipt PDF goes. The header block is the contract
// with the local probe, which finds the marker and reads each label's value from the
// rest of its line: so a header line is never wrapped (a long name is written
// smaller instead); only the mail excerpt below it wraps.
namespace tallywick::mail {

inline constexpr char BODY_RECEIPT_MARKER[] = "EMAIL_BODY_RECEIPT_CANONICAL";
inline constexpr char BODY_RECEIPT_EXCERPT_HEADER[] = "原始邮件正文摘录:";

// A4 in points; text starts this far from the left and top edges.
inline constexpr float RECEIPT_PAGE_WIDTH = 595;
inline constexpr float RECEIPT_PAGE_HEIGHT = 842;
inline constexpr float RECEIPT_MARGIN = 48;
inline constexpr float RECEIPT_LINE_ADVANCE = 14;
inline constexpr float RECEIPT_FONT_SIZE = 10;
// An excerpt line is cut into pieces of at most this many characters (one piece at the
// full font size is 480 points, inside the 499 between the margins).
inline constexpr size_t RECEIPT_PIECE_CHARS = 48;
inline constexpr size_t RECEIPT_EXCERPT_LINES = 120;

// One written line: its baseline from the top of the page, its font size and text
// (empty for a blank line, which still takes its place).
struct ReceiptLine {
    float baseline { 0 };
    float size { RECEIPT_FONT_SIZE };
    std::string text;
};

using ReceiptPage = std::vector<ReceiptLine>;

// The nine header lines ("EMAIL_BODY_RECEIPT_CANONICAL", "来源邮件ID: …", "发票号码: …",
// "发票代码: …", "开票日期: …", "购买方名称: …", "销售方名称: …", "价税合计: …",
// "票据类型: …"), a blank line, "原始邮件正文摘录:", then the first 120 non-empty body
// lines, stripped; missing fields print as empty values.
std::vector<std::string> email_body_receipt_lines(core::Json const& fields, std::string_view body_text,
    std::string_view source_email_id);

// A glyph's advance in ems as the receipt's fonts write it.
using GlyphEms = std::function<float(char32_t)>;
// The CJK font's: every glyph a full em (an upper bound for the Latin font's too).
inline float full_em(char32_t) { return 1.0f; }

// Those lines placed on pages: header lines whole, each at the largest size up to 10
// points at which it fits between the margins; the other lines in pieces of 48
// characters at 10 points. A page starts a new one below 794 points, so it holds 54
// lines.
std::vector<ReceiptPage> lay_out_email_body_receipt(std::vector<std::string> lines, GlyphEms const& ems = full_em);

// The width of a text at a size, in points.
float receipt_text_width(std::string_view text, float size, GlyphEms const& ems = full_em);

// "email_body_receipt_{number}.pdf" with every non-word character of the invoice
// number removed; without a number, the message id likewise (or "unknown").
std::string build_email_body_receipt_filename(std::string_view email_id, core::Json const& fields);

}
