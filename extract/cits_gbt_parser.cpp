/*
 * Recognises a travel agency's PDFs by its name in the text and turns them into field records. The
 * entry function takes amount and purchaser from the text first, then tries three layouts in a
 * fixed order: service number, hotel itinerary, flight itinerary. The first layout that matches
 * settles the result, so a missing date or amount there gives nullopt and the next layout is not
 * tried. The helpers in cits work on plain strings and report "nothing found" as an empty string.
 * For hotels, reference_day supplies the year that a bare month and day leaves open.
 */
#include "extract/cits_gbt_parser.h"

#include "core/regex.h"
#include "core/time_format.h"
#include "core/unicode.h"
#include "extract/english_dates.h"
#include "extract/parser_text.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

namespace cits {

namespace {

// An amount token: thousands groups or plain digits, then two decimals.
constexpr std::string_view TOKEN = R"(((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))";

// Wraps the amount token in two regex fragments. The token is capture group 1 only while `before`
// holds no capturing group, and callers rely on that number.
std::string pattern(std::string_view before, std::string_view after = "")
{
    return std::string(before) + std::string(TOKEN) + std::string(after);
}

std::string token_amount(std::string_view token)
{
    // The token may carry thousands commas, which go before formatting: "1,234.50" reaches
    // two_decimals as "1234.50".
    std::string digits(token);
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return two_decimals(digits);
}


}

std::string parse_cits_date_to_yyyymmdd(std::string_view text)
{
    // The order of the tests decides, not the position in the text: a Chinese date further down
    // wins over a slashed one above it. Once a form is found, its result is returned even if ymd
    // rejects the day.
    static Regex const chinese(R"((20\d{2})年\s*(\d{1,2})月\s*(\d{1,2})日)");
    static Regex const iso(R"((20\d{2})[-/](\d{1,2})[-/](\d{1,2}))");
    static Regex const day_month_year(R"(\b(\d{1,2})/(\d{1,2})/(\d{2})\b)");
    static Regex const abbreviated(R"(\b(\d{1,2})(JAN|FEB|MAR|APR|MAY|JUN|JUL|AUG|SEP|OCT|NOV|DEC)(\d{2})\b)",
        Regex::CaseInsensitive);
    if (auto m = chinese.search(text))
        return ymd(m->group(1), m->group(2), m->group(3));
    if (auto m = iso.search(text))
        return ymd(m->group(1), m->group(2), m->group(3));
    // Slashed dates with a two-digit year are read day first, in the 2000s: "05/03/24" is 5 March
    // 2024, passed to ymd as "2024", "03", "05".
    if (auto m = day_month_year.search(text))
        return ymd("20" + std::string(m->group(3)), std::string(m->group(2)), std::string(m->group(1)));
    if (auto m = abbreviated.search(text))
        return ymd("20" + std::string(m->group(3)), std::to_string(english_month_number(m->group(2))),
            std::string(m->group(1)));
    return "";
}

std::string extract_cits_total_amount(std::string_view text)
{
    constexpr unsigned FLAGS = Regex::CaseInsensitive | Regex::DotAll;
    // Tried from top to bottom, so an earlier label wins wherever it stands. The Grand Total entry
    // lets up to 120 characters, line breaks included, lie before the nearest amount. The fourth
    // entry handles an amount printed above its label: "1,280.00 CNY" followed by a line starting
    // with 总价 yields the digits 1280.00.
    static std::array<Regex, 7> const patterns {
        Regex(pattern(R"(Total:\s*CNY\s*)"), FLAGS),
        Regex(pattern(R"(Amount Received:\s*CNY\s*)"), FLAGS),
        Regex(pattern(R"(Grand Total:.{0,120}?)"), FLAGS),
        Regex(pattern("", R"(\s*CNY[^\n]{0,100}?\s*\n\s*总价[:：]?)"), FLAGS),
        Regex(pattern(R"(总价[:：]?\s*\n?\s*)", R"(\s*CNY)"), FLAGS),
        Regex(pattern(R"(总价[:：]?\s*CNY\s*)"), FLAGS),
        Regex(pattern(R"(机票总价[:：]?\s*CNY\s*)"), FLAGS),
    };
    for (Regex const& re : patterns) {
        if (auto m = re.search(text))
            return token_amount(m->group(1));
    }
    // The last resort accepts the first amount after a bare CNY, so tax detail lines are cut out
    // first; otherwise a tax figure could be returned as the total.
    static Regex const tax_detail(R"(Tax Detail:[^\n]*)", Regex::CaseInsensitive);
    static Regex const any_cny(pattern(R"(CNY\s*)"), FLAGS);
    // The match points into the text it searched: keep that text alive while it is read.
    std::string const without_tax_detail = tax_detail.replace_all(text, "");
    if (auto m = any_cny.search(without_tax_detail))
        return token_amount(m->group(1));
    return "";
}

std::string extract_cits_hotel_name(std::string_view text)
{
    // A phone line directly below is the stronger sign of a hotel name. The line scan in the else
    // branch runs only when no such pair exists.
    static Regex const before_phone(R"(([^\n]{2,80}?酒店(?:（[^）\n]*）)?)\s*\n\s*电话[:：])");
    std::string name;
    if (auto m = before_phone.search(text)) {
        name = m->group(1);
    } else {
        // These words mark running prose that mentions a hotel. Lines holding one are passed over,
        // and the first remaining line with 酒店 becomes the name.
        constexpr std::array<std::string_view, 5> SENTENCES { "如酒店", "酒店将", "下榻", "酒店是", "酒店前台" };
        for (auto const& line : split_lines(text)) {
            if (!contains(line, "酒店"))
                continue;
            bool sentence = false;
            for (std::string_view word : SENTENCES)
                sentence = sentence || contains(line, word);
            if (!sentence) {
                name = strip(line);
                break;
            }
        }
    }
    // The agency's corporate-rate remark is not part of the name.
    static Regex const agreement(R"([（(][^（）()]*协议[^（）()]*[）)])");
    // Only a bracket pair that itself contains 协议 is removed: "某酒店（浦东店）（协议价）" keeps its branch and
    // loses the last pair.
    return collapse_and_strip(agreement.replace_all(name, ""), U":：");
}

std::string infer_month_day_date(std::string_view context_text, std::string_view reference_day)
{
    // The lookbehind stops a match from starting inside a longer number, so "112月3日" is not read
    // as 12月3日.
    static Regex const month_day(R"((?<!\d)(\d{1,2})月(\d{1,2})日)");
    auto m = month_day.search(context_text);
    if (!m)
        return "";
    if (reference_day.size() != 8)
        return parse_cits_date_to_yyyymmdd(context_text);
    int year = std::stoi(std::string(reference_day.substr(0, 4)));
    std::string candidate = ymd(std::to_string(year), std::string(m->group(1)), std::string(m->group(2)));
    std::string reference(reference_day);
    // Must precede as_days, where std::stoi would throw on an empty string.
    if (candidate.empty())
        return "";
    auto as_days = [](std::string const& d) {
        return date::sys_days(date::year_month_day { date::year(std::stoi(d.substr(0, 4))),
            date::month(static_cast<unsigned>(std::stoi(d.substr(4, 2)))),
            date::day(static_cast<unsigned>(std::stoi(d.substr(6, 2)))) });
    };
    // A day more than 31 days after the reference is taken to lie in the previous year. With
    // reference 20240105, 12月28日 first becomes 20241228, 358 days ahead, so 20231228 is returned;
    // 2月3日 is 29 days ahead and stays in 2024.
    if (as_days(candidate) - as_days(reference) > date::days(31))
        candidate = ymd(std::to_string(year - 1), std::string(m->group(1)), std::string(m->group(2)));
    return candidate;
}

bool looks_like_cits_hotel_itinerary(std::string_view text, std::string_view context_text)
{
    std::string combined = std::string(text) + "\n" + std::string(context_text);
    if (!contains(combined, "酒店"))
        return false;
    if (!contains(combined, "行程单") && !contains(text, "国内行程"))
        return false;
    // The words tested above may come from the path or mail subject, but one of these booking
    // labels must be in the document's own text. Names alone therefore cannot make it a hotel
    // itinerary.
    for (std::string_view mark : { "入住日期", "离店日期", "预订详情", "价格及付款信息", "支付方式" }) {
        if (contains(text, mark))
            return true;
    }
    return false;
}

std::string cits_purchaser(std::string_view text, std::string_view company_name, std::string_view default_purchaser)
{
    // Both sides are compared without whitespace, so a name broken across lines is still found;
    // the name is returned with its original spacing.
    std::string compact = remove_whitespace(text);
    std::string company = remove_whitespace(company_name);
    // An empty setting has to be skipped, because an empty needle is found in every text.
    if (!company.empty() && contains(compact, company))
        return std::string(company_name);
    if (!default_purchaser.empty() && contains(compact, remove_whitespace(default_purchaser)))
        return std::string(default_purchaser);
    if (default_purchaser == CITS_DEFAULT_PURCHASER && contains(ascii_upper(text), "LANCHE"))
        return std::string(default_purchaser);
    return "个人";
}

}

namespace {

// The mail's date as "YYYYMMDD", else the file's modification day in Shanghai, else "".
std::string reference_day(ProbeDocument& document)
{
    static Regex const date_time(R"(^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2}):(\d{2}))");
    static Regex const date_only(R"(^(\d{4})-(\d{1,2})-(\d{1,2}))");
    for (std::string_view key : { "mail_date_local", "mail_date" }) {
        std::string value = core::json_string(document.context(), key);
        if (value.empty())
            continue;
        // Cutting to 19 characters drops a zone or fraction that would fail the full match:
        // "2024-03-05T09:12:44+08:00" becomes "2024-03-05T09:12:44". The 10-character head serves
        // values with only a date.
        std::string head19 = core::utf8_truncate(value, 19);
        std::string head10 = core::utf8_truncate(value, 10);
        if (auto m = date_time.search(head19); m && date_time.full_match(head19)) {
            if (std::string day = ymd(m->group(1), m->group(2), m->group(3)); !day.empty())
                return day;
        }
        if (auto m = date_only.search(head10); m && date_only.full_match(head10)) {
            if (std::string day = ymd(m->group(1), m->group(2), m->group(3)); !day.empty())
                return day;
        }
        // The second key is consulted only when the first is empty. A filled value that cannot be
        // read ends the loop and leaves the file time to decide.
        break;
    }
    std::error_code ec;
    auto written = std::filesystem::last_write_time(document.path(), ec);
    if (ec)
        return "";
    // The file clock's epoch depends on the platform, so the time is converted to system time
    // before the Shanghai day is taken.
    auto instant = std::chrono::file_clock::to_sys(written);
    date::year_month_day day = core::shanghai_day(std::chrono::time_point_cast<core::SysClock::duration>(instant));
    // The CITS parser only accepts years starting with 20, so an older file time gives "".
    return cits::parse_cits_date_to_yyyymmdd(date::format("%Y-%m-%d", day));
}

}

std::optional<core::Json> try_extract_cits_gbt_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    std::string const& text = document.text();
    if (text.empty())
        return std::nullopt;
    // Extracted text may have spaces or line breaks inside the name; without whitespace, "CITS
    // GBT" matches "CITSGBT".
    std::string compact = remove_whitespace(text);
    if (!contains(compact, "CITSGBT") && !contains(compact, "CITS-AmericanExpress") && !contains(compact, "国旅运通"))
        return std::nullopt;

    static Regex const service_number(R"(\bSCCT\d+\b)");
    std::string amount = cits::extract_cits_total_amount(text);
    std::string purchaser = cits::cits_purchaser(text, document.company_name(), document.cits_default_purchaser());
    core::Json const& context = document.context();
    std::string context_text = document.path().string() + "\n" + core::json_string(context, "subject") + "\n"
        + core::json_string(context, "file_name") + "\n" + core::json_string(context, "original_filename");

    if (auto number = service_number.search(text)) {
        // The nearest slashed date after the label is preferred, even across lines. The whole text
        // is searched only when there is no such date.
        static Regex const after_date_label(R"(Date:.*?(\b\d{1,2}/\d{1,2}/\d{2}\b))", Regex::DotAll);
        std::string date;
        if (auto m = after_date_label.search(text))
            date = cits::parse_cits_date_to_yyyymmdd(m->group(1));
        else
            date = cits::parse_cits_date_to_yyyymmdd(text);
        std::string type = "其他";
        for (std::string_view mark : { "Online Dom Air", "Flight No", "Airline", "Origin", "Destination", "首段行程", "机场" }) {
            if (contains(text, mark)) {
                type = "机票";
                break;
            }
        }
        if (date.empty() || amount.empty())
            return std::nullopt;
        return fields_record(true, date, purchaser, "CITS GBT", amount, "", std::string(number->group(0)), type);
    }

    if (cits::looks_like_cits_hotel_itinerary(text, context_text)) {
        std::filesystem::path const& path = document.path();
        // The document's text comes first because the first month and day found is used; the file,
        // folder and mail names matter only when the text has none.
        std::string inference_text = text + "\n" + path.filename().string() + "\n" + path.parent_path().filename().string()
            + "\n" + core::json_string(context, "subject") + "\n" + core::json_string(context, "file_name") + "\n"
            + core::json_string(context, "original_filename");
        std::string date = cits::infer_month_day_date(inference_text, reference_day(document));
        std::string hotel = cits::extract_cits_hotel_name(text);
        if (date.empty() || amount.empty())
            return std::nullopt;
        // A missing hotel name does not reject the document: the agency name stands in as seller.
        core::Json record = fields_record(true, date, purchaser, hotel.empty() ? "CITS GBT" : hotel, amount, "", "", "住宿水单");
        record["_is_folio"] = true;
        return record;
    }

    if (!contains(text, "行程"))
        return std::nullopt;
    bool flight = false;
    for (std::string_view mark : { "航班号", "机票总价", "客票价格", "航空公司" })
        flight = flight || contains(text, mark);
    if (!flight)
        return std::nullopt;
    static Regex const departure(R"(出发[:：]?\s*(\d{4}年\d{1,2}月\d{1,2}日))");
    // The lambda yields the departure date, or the whole text when there is none, so another date
    // is used only as a fallback. Its temporary string lives until the parser returns.
    std::string date = cits::parse_cits_date_to_yyyymmdd(
        [&] { auto m = departure.search(text); return m ? std::string(m->group(1)) : text; }());
    if (amount.empty()) {
        static Regex const ticket_total(R"(机票总价[:：]?\s*CNY\s*((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))");
        if (auto m = ticket_total.search(text)) {
            std::string digits(m->group(1));
            digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
            amount = two_decimals(digits);
        }
    }
    if (date.empty() || amount.empty())
        return std::nullopt;
    return fields_record(true, date, purchaser, "CITS GBT", amount, "", "", "非目标公司发票");
}

}
