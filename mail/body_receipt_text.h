#pragma once

#include <string>
#include <string_view>

// The small readings every body-receipt recogniser shares: amounts, dates, names and
// the document type a seller's name implies. Each returns "" for what it cannot read.
namespace tallywick::mail {

// Commas removed, the first number (optional minus, digits, optionally a point and one
// or two digits) written with two decimals: "1,234.5" gives "1234.50".
std::string receipt_amount(std::string_view text);

// The first "20xx{sep}m{sep}d" (separators - / . 年 and - / . 月, spaces allowed after
// them) that is a real calendar day, as YYYYMMDD. Without one, the text's digits
// joined: their first eight when they begin with "20" and form a real day. Only days
// of the years 2000 to 2099 are read; "2024-02-30" is no date.
std::string receipt_date_from_text(std::string_view text);

// A date in Chinese notation ("2024年3月5日", spaces allowed between the parts) that is
// a real calendar day, as YYYYMMDD: the first one after "日期" or "收据" (optional
// colon), else the first one anywhere.
std::string receipt_chinese_date(std::string_view text);

// The business day of the message's Date header, as YYYYMMDD. The header's instant is
// taken to Asia/Shanghai, the zone every business date of this program is counted in,
// rather than read as its sender wrote it: a platform's mail relay stamping
// "Sun, 31 Aug 2025 23:30:00 +0000" sent a receipt issued on 1 September in China.
// A header without a zone is already Shanghai time. Unparseable gives "".
std::string receipt_date_from_header(std::string_view raw_date);

// All whitespace removed.
std::string receipt_token(std::string_view text);

// "住宿发票" for a lodging seller, "餐饮" for a catering one, else "其他"; lodging is
// tested first (a hotel's restaurant invoices as the hotel).
std::string receipt_type_from_seller(std::string_view seller);

// The last non-empty line of the text, whitespace removed (a name matched across
// lines keeps only the line nearest its label's end).
std::string receipt_last_line_token(std::string_view text);

}
