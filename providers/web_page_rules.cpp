/*
 * Picks links out of text and judges pages by plain substring tests, with no network access and no
 * state between calls. generic_candidate_urls gathers links through find_http_links and filters
 * them by keyword, while classify_generic_page weighs the URL, title, body and status of a page
 * that has been loaded. Texts are lower-cased before they are compared, so the word tables must
 * hold lower-case entries or they would never match.
 */
#include "providers/web_page_rules.h"

#include "core/ascii.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <set>

namespace tallywick::providers {

namespace {

constexpr std::array<std::string_view, 10> LINK_KEYWORDS { "invoice", "fapiao", "fp", "pdf", "download", "bill",
    "receipt", "tax", "e-invoice", "jd" };

constexpr std::array<std::string_view, 11> AUTH_WORDS { "登录", "login", "sign in", "sign-in", "验证码", "captcha",
    "access denied", "authenticate", "authentication", "身份验证", "verify" };

// Two different phrases from this list are needed for a verdict; a single one, such as the general
// "立即体验", is not enough.
constexpr std::array<std::string_view, 5> NUONUO_PLATFORM_PHRASES { "本软件由浙江诺诺网络科技有限公司开发运营",
    "企业税务数智化协同管理平台", "诺税通-税务共享平台", "全链路票据解决方案", "立即体验" };

constexpr std::array<std::string_view, 10> INVOICE_WORDS { "invoice", "receipt", "fapiao", "tax invoice", "发票",
    "电子发票", "账单", "行程单", "开票", "票据" };

constexpr std::array<std::string_view, 17> NON_INVOICE_WORDS { "reward", "rewards", "会员", "积分", "portal",
    "account", "privacy", "terms", "unsubscribe", "promotion", "campaign", "support", "help center", "loyalty",
    "hotel", "banking", "credit card" };

constexpr std::string_view AUTH_WALL_MESSAGE
    = "URL stopped at an authentication wall or captcha before a usable invoice document was available.";
constexpr std::string_view NUONUO_MESSAGE
    = "URL resolved to a generic Nuonuo product or platform page and was safely skipped before PDF generation.";
constexpr std::string_view NON_INVOICE_MESSAGE
    = "URL resolved to a non-invoice page and was safely skipped before PDF generation.";

template <size_t N>
bool contains_any(std::string_view text, std::array<std::string_view, N> const& words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
        return !word.empty() && text.find(word) != std::string_view::npos;
    });
}

// A single quote is a legal URL character, so it ends a link only when the caller asks for it.
bool ends_link(char c, bool single_quote_ends)
{
    return core::is_ascii_space(c) || c == '<' || c == '>' || c == '"' || (single_quote_ends && c == '\'');
}

}

std::vector<std::string> find_http_links(std::string_view text, bool single_quote_ends)
{
    std::vector<std::string> links;
    size_t at = 0;
    while ((at = text.find("http", at)) != std::string_view::npos) {
        size_t scheme_end = at + 4;
        if (scheme_end < text.size() && text[scheme_end] == 's')
            ++scheme_end;
        if (text.substr(scheme_end, 3) != "://") {
            at += 4;
            continue;
        }
        size_t end = scheme_end + 3;
        while (end < text.size() && !ends_link(text[end], single_quote_ends))
            ++end;
        if (end > scheme_end + 3)
            links.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return links;
}

std::vector<std::string> generic_candidate_urls(std::string_view text_content, std::string_view subject)
{
    // Text that begins with a link skips both the keyword test and the subject.
    if (text_content.starts_with("http://") || text_content.starts_with("https://"))
        return { core::python_strip(text_content) };
    // The blank keeps a link at the end of the text from running into the subject.
    std::string haystack = std::string(text_content) + " " + std::string(subject);
    std::set<std::string> unique; // sorted as text
    for (auto& link : find_http_links(haystack))
        unique.insert(std::move(link));
    std::vector<std::string> kept;
    for (auto const& link : unique) {
        // Only the copy being tested is lower-cased; the link is kept as written, since URL paths
        // can be case-sensitive.
        if (contains_any(core::ascii_lower(link), LINK_KEYWORDS))
            kept.push_back(link);
    }
    return kept;
}

std::string mail_folder_name(std::string_view email_id, std::string_view subject)
{
    std::string safe;
    // Going byte by byte cannot split a character, as the replaced ones are ASCII and never occur
    // inside a UTF-8 sequence. "A/B: x" with id "17" gives "17_A_B_ x"; the length cut applies to
    // the subject alone.
    for (char c : subject)
        safe += std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos ? c : '_';
    return std::string(email_id) + "_" + core::utf8_truncate(core::sanitize_utf8(safe), 50);
}

std::optional<PageVerdict> classify_generic_page(std::string_view effective_url, std::string_view title,
    std::string_view body_text, int status)
{
    std::string joined = std::string(effective_url) + " " + std::string(title) + " " + std::string(body_text);
    std::string text = core::unicode_lower(core::python_strip(joined));
    // The order of the tests decides: a page with both "login" and "invoice" is an authentication
    // wall.
    if (status == 401 || status == 403 || contains_any(text, AUTH_WORDS))
        return PageVerdict { "URL_AUTH_WALL_DETECTED", std::string(AUTH_WALL_MESSAGE) };
    auto platform_hits = std::count_if(NUONUO_PLATFORM_PHRASES.begin(), NUONUO_PLATFORM_PHRASES.end(),
        [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
    if (platform_hits >= 2)
        return PageVerdict { "URL_NON_INVOICE_PAGE_SKIPPED", std::string(NUONUO_MESSAGE) };
    // One invoice word anywhere, even in the URL, outweighs all the non-invoice words: "hotel
    // invoice" passes, "hotel rewards" does not.
    if (!contains_any(text, INVOICE_WORDS) && contains_any(text, NON_INVOICE_WORDS))
        return PageVerdict { "URL_NON_INVOICE_PAGE_SKIPPED", std::string(NON_INVOICE_MESSAGE) };
    return std::nullopt;
}

}
