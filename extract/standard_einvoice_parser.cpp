/*
 * Reads date, number, amount, purchaser and seller from the text of a Chinese e-invoice PDF and
 * gives no record when one of them is not found; the invoice code may be absent. The first reading
 * finds values beside their labels with single pattern searches. The second works on
 * whitespace-free lines and tries up to four ways to find the parties, starting with page
 * position; the first that yields two names wins. Names become purchaser and seller by their
 * order, except in the side-by-side reading, which goes by the section labels.
 */
#include "extract/standard_einvoice_parser.h"

#include "core/decimal.h"
#include "core/regex.h"
#include "core/unicode.h"
#include "extract/ocr_compat_text.h"
#include "extract/parser_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <vector>

namespace tallywick::extract {

using core::Regex;
using namespace parser_text;

namespace {

// Built once, on the first call. The digits may also stand on the line below the label, since \s*
// crosses line breaks.
Regex const& number_pattern()
{
    static Regex const re(R"(发票号码[:：]?\s*(\d{8,}))");
    return re;
}

Regex const& date_pattern()
{
    static Regex const re(R"(开票日期[:：]?\s*(\d{4})年\s*(\d{1,2})月\s*(\d{1,2})日)");
    return re;
}

Regex const& code_pattern()
{
    static Regex const re(R"(发票代码[:：]?\s*(\d{8,}))");
    return re;
}

// Allows no spaces, so callers strip whitespace before searching. It asks for no label either:
// whichever date comes first matches.
Regex const& compact_date_pattern()
{
    static Regex const re(R"((\d{4})年(\d{1,2})月(\d{1,2})日)");
    return re;
}

// A name, then on the next line a taxpayer number.
Regex const& party_pair_pattern()
{
    // A line break must stand between name and number, so text searched with this has to keep its
    // line breaks.
    static Regex const re(R"(([A-Za-z0-9\x{4E00}-\x{9FFF}（）()·\-]{2,})\s*\n\s*([0-9A-Z]{10,24}))");
    return re;
}

Regex const& taxpayer_number_only()
{
    static Regex const re(R"([0-9A-Z]{10,24})");
    return re;
}

// Only the end is anchored, so a line with a label before the number counts too. At least 15
// characters are required here, against 10 in the two patterns above.
Regex const& ends_in_taxpayer_number()
{
    static Regex const re(R"([0-9A-Z]{15,24}$)");
    return re;
}

// A two-decimal amount; thousands groups ("1,234.00") belong to the number, which
// would otherwise be read as 234.00.
constexpr char const* AMOUNT = R"(((?:\d{1,3}(?:,\d{3})+|\d+)\.\d{2}))";

std::string without_commas(std::string_view text)
{
    std::string out(text);
    out.erase(std::remove(out.begin(), out.end(), ','), out.end());
    return out;
}

// Compared with the whole name, so a company whose name merely contains one of these words is not
// dropped by this list.
constexpr std::array<std::string_view, 6> PARTY_LABEL_WORDS { "销售信息", "名称", "购买方", "销售方", "购买方信息",
    "销售方信息" };

// One of these anywhere in a line disqualifies it, even inside an otherwise plausible name.
constexpr std::array<std::string_view, 16> NOT_A_NAME_WORDS { "名称", "发票", "开票", "购买方", "销售方", "合计",
    "价税", "规格型号", "项目名称", "单位", "数量", "税率", "税额", "备注", "下载次数", "国家税务总局" };

// At least one of these must occur in a name. A company whose name holds none is not recognised,
// so a new kind of business needs its token here.
constexpr std::array<std::string_view, 27> NAME_TOKENS { "公司", "有限公司", "酒店", "分公司", "岚澈", "银行", "集团",
    "中心", "商行", "个体工商户", "火锅店", "饭店", "餐厅", "饮品", "烧烤", "串串", "食府", "涮肉", "小吃", "面馆",
    "餐馆", "咖啡", "海鲜", "肯德基", "麦当劳", "金拱", "盒马" };

struct TypeMarkers {
    std::string_view type;
    std::array<std::string_view, 4> markers;
};
// The order decides when a text carries markers of several groups: dining and lodging together
// give "餐饮". Empty strings only fill the fixed array size, and the search must skip them because
// an empty marker would match everything.
constexpr std::array<TypeMarkers, 4> TYPE_MARKERS { {
    { "餐饮", { "*餐饮服务*", "餐费", "餐饮服务", "" } },
    { "住宿发票", { "*住宿服务*", "住宿服务", "房费", "住宿费" } },
    { "打车", { "*运输服务*", "客运服务费", "旅客运输服务", "滴滴" } },
    { "过路费", { "通行费", "过路费", "", "" } },
} };

struct Parties {
    std::string purchaser;
    std::string seller;
};

std::string issue_date(core::RegexMatch const& m) { return ymd(m.group(1), m.group(2), m.group(3)); }

// The first reading's pairs: a name above a taxpayer number.
std::vector<std::string> paired_names(std::string_view text, bool require_company_name)
{
    std::vector<std::string> names;
    for (auto const& m : party_pair_pattern().find_all(text)) {
        // The second reading insists on a company name; the first accepts whatever name-shaped
        // text stands above the number.
        std::string name = require_company_name ? standard_einvoice::clean_party_line(m.group(1))
                                                : remove_whitespace(m.group(1));
        // Repeats collapse, so one company printed twice counts once and cannot fill both roles.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end())
            continue;
        if (std::find(PARTY_LABEL_WORDS.begin(), PARTY_LABEL_WORDS.end(), name) != PARTY_LABEL_WORDS.end())
            continue;
        if (taxpayer_number_only().full_match(name))
            continue;
        if (require_company_name && !standard_einvoice::looks_like_company_name(name))
            continue;
        names.push_back(std::move(name));
    }
    return names;
}

// Order is the whole rule: the first name is the purchaser, the second the seller, and further
// names are ignored. With fewer than two the result is empty, which sends the second reading on to
// its next method.
std::optional<Parties> two_parties(std::vector<std::string> const& names)
{
    if (names.size() < 2)
        return std::nullopt;
    return Parties { names[0], names[1] };
}

// Parties read by their position on the page: each "名称" label with the value that
// follows it, and a continuation directly below (a long name wrapped inside its box);
// the parties in reading order (the purchaser's box is above or left of the seller's).
std::optional<Parties> positioned_parties(EmbeddedPdfText const& embedded, int from_row)
{
    static Regex const label(R"(^名\s*称\s*[:：]?\s*)");
    // Marks text of a neighbouring field, which must not be glued onto a wrapped name.
    static Regex const stop_words(R"(统一社会信用代码|纳税人识别号|地址|电话|开户|账号|[:：])");
    if (embedded.pages.empty())
        return std::nullopt;
    std::vector<TextSegment> const& segments = embedded.pages.front().segments;
    std::vector<std::string> names;
    for (size_t i = 0; i < segments.size() && names.size() < 2; ++i) {
        TextSegment const& s = segments[i];
        // Only labels below the date's row can introduce a party.
        if (s.row <= from_row)
            continue;
        auto m = label.search(s.text);
        if (!m)
            continue;
        std::string value = s.text.substr(m->end());
        // With x0 at 50 and size 10, the value is expected to start at 80.
        float value_x = s.x0 + 3 * s.size; // "名称：" is three ems wide
        size_t next = i + 1;
        if (strip(value).empty()) {
            // The value is its own object further right in the same row.
            if (next < segments.size() && segments[next].row == s.row && !label.contains(segments[next].text))
                value = segments[next].text;
            // For a label standing alone, the next segment's real left edge replaces the estimate.
            value_x = next < segments.size() ? segments[next].x0 : value_x;
        }
        // Relies on segments being in row order: it passes over the label's own row, examines the
        // row after it and stops at the first one beyond.
        for (size_t j = i + 1; j < segments.size(); ++j) {
            TextSegment const& below = segments[j];
            if (below.row <= s.row)
                continue;
            if (below.row > s.row + 1)
                break;
            float tolerance = 0.6f * s.size;
            // A wrapped line may start under the label or under the value. At size 10 it must lie
            // less than 6 units from either edge, with its baseline less than 18 below the
            // label's.
            bool aligned = std::abs(below.x0 - s.x0) < tolerance || std::abs(below.x0 - value_x) < tolerance;
            bool close = below.baseline - s.baseline < 1.8f * s.size;
            std::string tail = remove_whitespace(below.text);
            if (aligned && close && !tail.empty() && core::code_point_count(tail) <= 20 && !stop_words.contains(tail)
                && !taxpayer_number_only().full_match(tail) && !label.contains(below.text))
                value += tail;
        }
        std::string name = standard_einvoice::clean_party_line(value);
        // A value that fails the test is dropped without ending the search, so a later label can
        // still supply the name.
        if (standard_einvoice::looks_like_company_name(name))
            names.push_back(std::move(name));
    }
    return two_parties(names);
}

// Takes the first two company-like lines among the 23 after the date: with the date at index 4,
// indexes 5 to 27. Repeats are kept, so one name found twice gives equal parties, which the caller
// rejects.
std::optional<Parties> wrapped_parties(std::vector<std::string> const& lines, size_t date_line)
{
    std::vector<std::string> kept;
    for (size_t i = date_line + 1; i < lines.size() && i <= date_line + 23; ++i) {
        if (ends_in_taxpayer_number().contains(lines[i]))
            continue;
        std::string cleaned = standard_einvoice::clean_party_line(lines[i]);
        if (standard_einvoice::looks_like_company_name(cleaned))
            kept.push_back(std::move(cleaned));
    }
    return two_parties(kept);
}

// Handles two party boxes whose taxpayer numbers come out close together, after both names. It
// looks for two such lines at most three apart, takes the two nearest company names above them,
// and lets the order of the section labels tell which name is whose.
std::optional<Parties> parallel_parties(std::vector<std::string> const& lines)
{
    std::vector<size_t> tax_lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ends_in_taxpayer_number().contains(lines[i]))
            tax_lines.push_back(i);
    }
    for (size_t k = 0; k + 1 < tax_lines.size(); ++k) {
        size_t first = tax_lines[k];
        if (tax_lines[k + 1] - first > 3)
            continue;
        std::vector<std::pair<size_t, std::string>> candidates;
        // With the first number at index 20 this covers 8 to 19. The guard keeps the unsigned
        // subtraction from wrapping when fewer than 12 lines precede it.
        for (size_t i = first >= 12 ? first - 12 : 0; i < first; ++i) {
            std::string cleaned = standard_einvoice::clean_party_line(lines[i]);
            if (standard_einvoice::looks_like_company_name(cleaned))
                candidates.emplace_back(i, std::move(cleaned));
        }
        if (candidates.size() < 2)
            continue;
        auto const& a = candidates[candidates.size() - 2];
        auto const& b = candidates.back();
        std::string labels;
        // The lines are joined without a separator, so a section label broken over several lines
        // is still found.
        for (size_t i = a.first >= 32 ? a.first - 32 : 0; i < a.first; ++i)
            labels += lines[i];
        size_t seller_at = labels.find("销售方信息");
        size_t purchaser_at = labels.find("购买方信息");
        if (seller_at == std::string::npos || purchaser_at == std::string::npos)
            continue;
        // The names are taken to follow the order of their labels: seller's label first means the
        // earlier name is the seller's.
        if (seller_at < purchaser_at)
            return Parties { b.second, a.second };
        return Parties { a.second, b.second };
    }
    return std::nullopt;
}

// Values printed after labels that also hold long digit runs: these are never the
// invoice number (a seller's fixed taxpayer or machine number would otherwise become
// every one of its invoices' business key).
std::set<std::string> labelled_non_invoice_numbers(std::string_view text)
{
    // Up to 16 characters other than digits and line breaks may stand between label and value, and
    // the value itself may begin on the next line.
    static Regex const labelled(
        R"((?:发票代码|纳税人识别号|统一社会信用代码|识别号|机器编号|电话|手机|Tel|TEL)[^\n\d]{0,16}?[:：]?\s*([0-9A-Z\-]{6,30}))");
    std::set<std::string> out;
    for (auto const& m : labelled.find_all(text))
        out.emplace(remove_whitespace(m.group(1)));
    return out;
}

}

namespace standard_einvoice {

std::string document_type_from_markers(std::string_view text)
{
    // Removing whitespace lets a marker match even when a space or line end splits it.
    std::string compact = remove_whitespace(text);
    for (TypeMarkers const& group : TYPE_MARKERS) {
        for (std::string_view marker : group.markers) {
            if (!marker.empty() && contains(compact, marker))
                return std::string(group.type);
        }
    }
    return "其他";
}

// The refusals run before the name tokens: "酒店发票" fails on "发票" although "酒店" is a token.
bool looks_like_company_name(std::string_view cleaned)
{
    static Regex const dated(R"(\d{4}年\d{1,2}月\d{1,2}日)");
    static Regex const money(R"(\d+\.\d{2})");
    if (cleaned.empty() || taxpayer_number_only().full_match(cleaned))
        return false;
    if (dated.contains(cleaned) || money.contains(cleaned) || contains(cleaned, "¥") || contains(cleaned, "￥"))
        return false;
    for (std::string_view word : NOT_A_NAME_WORDS) {
        if (contains(cleaned, word))
            return false;
    }
    if (!has_cjk_ideograph(cleaned))
        return false;
    for (std::string_view token : NAME_TOKENS) {
        if (contains(cleaned, token))
            return true;
    }
    return false;
}

std::string clean_party_line(std::string_view line)
{
    static Regex const label(R"(^名称[:：]?)");
    // Whitespace must go before the label is sought: a spaced "名 称：" only then matches and is cut
    // off.
    std::string compact = remove_whitespace(normalize_ocr_compat_text(line));
    if (auto m = label.search(compact))
        compact.erase(0, m->end());
    return compact;
}

// Gathers candidates from the strongest evidence to the weakest, moving on only while none is
// found, then keeps the largest. Candidates 100.00, 6.00 and 106.00 give "106.00", the total with
// tax being larger than its parts.
std::string total_amount(std::string_view text)
{
    static Regex const any_two_decimal(std::string(R"([¥￥]?\s*)") + AMOUNT + R"(\s*[¥￥]?)");
    static Regex const yen_two_decimal(std::string(R"([¥￥]\s*)") + AMOUNT);
    static Regex const whole_word_two_decimal(std::string(R"(\b)") + AMOUNT + R"(\b)");
    static Regex const two_decimal_only(AMOUNT);
    std::vector<std::string> found;
    for (std::string_view marker : { std::string_view("(小写)"), std::string_view("（小写）") }) {
        size_t at = text.find(marker);
        if (at == std::string_view::npos)
            continue;
        // The cut keeps amounts far beyond the marker out of the comparison.
        std::string after = core::utf8_truncate(text.substr(at + marker.size()), 160);
        for (auto const& m : any_two_decimal.find_all(after))
            found.emplace_back(m.group(1));
        // Only the first marker form present is read; if no amount follows it, the weaker sources
        // below take over.
        break;
    }
    if (found.empty()) {
        for (auto const& m : yen_two_decimal.find_all(text))
            found.emplace_back(m.group(1));
        std::vector<std::string> compact;
        for (auto const& line : split_lines(text)) {
            std::string c = remove_whitespace(line);
            if (!c.empty())
                compact.push_back(std::move(c));
        }
        // Covers "106.00" on one line with a lone "¥" on the next. It starts at 1 because it looks
        // back one line.
        for (size_t i = 1; i < compact.size(); ++i) {
            if ((compact[i] == "¥" || compact[i] == "￥") && two_decimal_only.full_match(compact[i - 1]))
                found.push_back(compact[i - 1]);
        }
    }
    if (found.empty()) {
        for (auto const& m : whole_word_two_decimal.find_all(text))
            found.emplace_back(m.group(1));
    }
    std::optional<core::Decimal> best;
    std::string best_text;
    for (std::string const& candidate : found) {
        auto value = core::Decimal::parse(without_commas(core::nfkc(candidate)));
        // The strict comparison keeps the first of equal amounts, and a candidate that does not
        // parse is passed over.
        if (value && (!best || value->abs() > best->abs())) {
            best = value;
            best_text = without_commas(candidate);
        }
    }
    return best_text;
}

}

std::optional<core::Json> try_extract_standard_china_einvoice_from_pdf_text(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    std::string const& text = document.ocr_text();
    if (!contains(text, "电子发票") || !contains(text, "发票号码") || !contains(text, "开票日期"))
        return std::nullopt;
    auto number = number_pattern().search(text);
    auto dated = date_pattern().search(text);
    if (!number || !dated)
        return std::nullopt;
    static Regex const amount_after_total(std::string(R"(价税合计(?:（小写）|\(小写\))?[:：]?\s*[¥￥]?\s*)") + AMOUNT);
    static Regex const amount_after_lower(std::string(R"((?:（小写）|\(小写\))\s*[¥￥]?\s*)") + AMOUNT);
    static Regex const amount_after_yen(std::string(R"([¥￥]\s*)") + AMOUNT);
    std::optional<core::RegexMatch> amount;
    // Goes from the most specific label to a bare currency sign and takes the first match, not the
    // largest: "价税合计(小写)¥106.00" is settled by the first pattern.
    for (Regex const* re : { &amount_after_total, &amount_after_lower, &amount_after_yen }) {
        if ((amount = re->search(text)))
            break;
    }
    std::string date = issue_date(*dated);
    if (!amount || date.empty())
        return std::nullopt;
    // Searching only behind the date keeps earlier name-and-number pairs from being taken for the
    // parties.
    auto parties = two_parties(paired_names(std::string_view(text).substr(dated->end()), false));
    if (!parties || parties->purchaser == parties->seller)
        return std::nullopt;
    auto code = code_pattern().search(text);
    return fields_record(true, date, parties->purchaser, parties->seller, without_commas(amount->group(1)),
        code ? std::string(code->group(1)) : "", std::string(number->group(1)), standard_einvoice::document_type_from_markers(text));
}

std::optional<core::Json> try_extract_standard_china_einvoice_from_pdf_text_v2(ProbeDocument& document)
{
    if (!document.exists() || !document.has_pdf_name())
        return std::nullopt;
    std::string const& text = document.ocr_text();
    if (!contains(text, "电子发票") || !contains(text, "发票号码") || !contains(text, "开票日期"))
        return std::nullopt;
    // The date's index and the line-based party readers all refer to this list, so blank lines are
    // dropped once, here.
    std::vector<std::string> lines;
    for (auto const& line : split_lines(text)) {
        std::string compact = remove_whitespace(line);
        if (!compact.empty())
            lines.push_back(std::move(compact));
    }

    auto code = code_pattern().search(text);
    std::string number;
    if (auto labelled = number_pattern().search(text)) {
        number = labelled->group(1);
    } else {
        static Regex const digits_only(R"(\d{8,})");
        // Without a labelled number, a line made up of digits alone has to serve, unless its value
        // was printed after another label.
        std::set<std::string> excluded = labelled_non_invoice_numbers(text);
        if (code)
            excluded.emplace(code->group(1));
        std::string first_long, first_any;
        for (std::string const& line : lines) {
            if (!digits_only.full_match(line) || excluded.contains(line))
                continue;
            // A line of 20 or more digits wins over a shorter one found earlier; the first shorter
            // one is only the fallback.
            if (first_long.empty() && line.size() >= 20)
                first_long = line;
            if (first_any.empty())
                first_any = line;
        }
        number = !first_long.empty() ? first_long : first_any;
    }
    if (number.empty())
        return std::nullopt;

    std::optional<size_t> date_line;
    std::string date;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The first dated line decides, labelled or not. If its date proves unusable the reading
        // ends instead of trying a later one.
        if (auto m = compact_date_pattern().search(lines[i])) {
            date_line = i;
            date = issue_date(*m);
            break;
        }
    }
    if (!date_line || date.empty())
        return std::nullopt;

    std::string amount = standard_einvoice::total_amount(text);
    if (amount.empty())
        return std::nullopt;

    // The row of the date on the first page, for reading the parties by position.
    int date_row = -1;
    EmbeddedPdfText const& embedded = document.embedded();
    if (!embedded.pages.empty()) {
        for (TextSegment const& s : embedded.pages.front().segments) {
            if (compact_date_pattern().contains(remove_whitespace(normalize_ocr_compat_text(s.text)))) {
                date_row = s.row;
                break;
            }
        }
    }
    std::optional<Parties> parties;
    // Skipped when no single segment holds the whole date. Each later method runs only if those
    // before it found fewer than two names; a pair of equal names also ends the chain and is
    // rejected below.
    if (date_row >= 0)
        parties = positioned_parties(embedded, date_row);
    if (!parties)
        parties = wrapped_parties(lines, *date_line);
    if (!parties)
        parties = parallel_parties(lines);
    if (!parties) {
        std::string after;
        // Line breaks are put back because the pair pattern needs one between name and number.
        for (size_t i = *date_line + 1; i < lines.size(); ++i)
            after += lines[i] + "\n";
        parties = two_parties(paired_names(after, true));
    }
    if (!parties || parties->purchaser == parties->seller)
        return std::nullopt;
    return fields_record(true, date, parties->purchaser, parties->seller, amount, code ? std::string(code->group(1)) : "",
        number, standard_einvoice::document_type_from_markers(text));
}

}
