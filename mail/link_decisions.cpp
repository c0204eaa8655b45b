/*
 * Judges a mail link by an ordered series of table rules in which the first match wins, and sends
 * it to be dropped, retained or passed down the main chain. The URL is parsed into a LinkView, and
 * what the mail says comes from a LinkMessageFacts, whose parts are filled on first use and shared
 * by the links of one message. Calls without such facts, or with facts of other texts, use a
 * per-thread copy instead. The wrapper rule needs the attachments and so runs ahead of the general
 * decision. Whichever rule wins, the decision built here carries a group key and the link keys.
 */
#include "mail/candidate_decisions.h"

#include "core/unicode.h"
#include "mail/decision_tables.h"
#include "mail/decision_text.h"
#include "mail/link_normalizer.h"
#include "net/url_components.h"
#include "net/url_parts.h"
#include "providers/baiwang_rules.h"
#include "providers/direct_invoice_rules.h"
#include "providers/provider_hosts.h"

#include <algorithm>

namespace tallywick::mail {

namespace {

using core::Json;
using namespace decision_text;
namespace tables = decision_tables;
namespace hosts = providers::provider_hosts;

// ---- Links ------------------------------------------------------------------------

struct LinkView {
    // Case is kept here because paths and query values may depend on it; lowered serves the
    // keyword searches and the exact-URL rules.
    std::string stripped;
    std::string lowered;
    std::string scheme; // lower case, empty when the text has none
    std::string host;   // parsed host, lower case, no port, no user information
    // The host as written into decisions and group keys: an IPv6 host gets its brackets back and a
    // named port is appended, so "h:8080" and "h" stay apart. The host tables are compared with
    // host instead, which ignores the port.
    std::string url_host;
    std::string raw_path;
    std::string normalized_path;
    // The text after the first '#', without it. "x#" gives an empty fragment with has_fragment
    // set.
    std::string fragment;
    bool has_fragment { false };
};

// Cuts all trailing slashes, so "/a/b//" becomes "/a/b"; an empty path or one of slashes alone
// becomes "/".
std::string normalize_path(std::string_view path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return "/";
    return std::string(path.substr(0, end + 1));
}

// The path of a text the URL parser refuses: after the scheme and any authority, up
// to the query or fragment.
std::string fallback_path(std::string_view text)
{
    size_t cut = text.find_first_of("?#");
    text = text.substr(0, cut);
    // A colon ends a scheme only when it stands before the first slash: "mailto:a" leaves "a",
    // while "/x:y" stays whole.
    size_t colon = text.find(':');
    size_t slash = text.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
        text = text.substr(colon + 1);
    if (starts_with(text, "//")) {
        size_t next = text.find('/', 2);
        text = next == std::string_view::npos ? std::string_view() : text.substr(next);
    }
    return text.empty() ? "/" : std::string(text);
}

// Does not fail on a text the parser refuses: host and url_host then stay empty, so a rule that
// names a host cannot match, while the path is still filled by fallback_path.
LinkView view_link(std::string_view url)
{
    LinkView view;
    view.stripped = strip(url);
    view.lowered = lower(view.stripped);
    // Cut from the text itself rather than from the parsed parts, so a refused URL has its
    // fragment too.
    size_t hash = view.stripped.find('#');
    if (hash != std::string::npos) {
        view.has_fragment = true;
        view.fragment = view.stripped.substr(hash + 1);
    }
    auto split = net::split_url(view.stripped);
    view.scheme = split.scheme;
    if (split.components) {
        auto const& parts = *split.components;
        view.host = lower(parts.host);
        view.url_host = parts.host_is_ipv6 ? "[" + view.host + "]" : view.host;
        if (parts.port)
            view.url_host += ":" + std::to_string(*parts.port);
        view.raw_path = parts.path.empty() ? "/" : parts.path;
    } else {
        view.raw_path = fallback_path(view.stripped);
    }
    view.normalized_path = normalize_path(view.raw_path);
    return view;
}

// The URL with any user information cut out of its authority, so that rules reading
// the URL text see the host a fetch would go to, never a name in front of "@".
std::string without_userinfo(std::string const& url)
{
    auto split = net::split_url(url);
    if (!split.components || !split.components->has_userinfo)
        return url;
    size_t start = url.find("//");
    if (start == std::string::npos)
        return url;
    start += 2;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = url.size();
    // Searches backwards from the end of the authority, so of several "@" the last one counts
    // ("a@b@host" leaves "host") and one in the path or query is ignored.
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

// The host must be equal, so a rule for a host does not take its subdomains. A prefix is compared
// as plain text, not by segment: "/help" also takes "/helpdesk". With the normalised form, a
// prefix "/a/" misses the page "/a/" itself, because that path has become "/a".
bool path_matches(tables::HostPathRule const& rule, LinkView const& view)
{
    if (rule.host != view.host)
        return false;
    std::string_view path = rule.form == tables::PathForm::Raw ? view.raw_path : view.normalized_path;
    switch (rule.match) {
    case tables::PathMatch::Any:
        return true;
    case tables::PathMatch::Exact:
        return path == rule.path;
    case tables::PathMatch::Prefix:
        return starts_with(path, rule.path);
    }
    return false;
}

// When several rules of a table match, the earliest one supplies the reason code, so the order of
// the table entries matters.
template<typename Table>
std::optional<std::string> first_rule(Table const& table, LinkView const& view)
{
    for (auto const& rule : table) {
        if (path_matches(rule, view))
            return std::string(rule.reason_code);
    }
    return std::nullopt;
}

bool is_http(LinkView const& view) { return view.scheme == "http" || view.scheme == "https"; }

// A URL that looks like an invoice is exempt from every template below. The order of the tables
// decides which reason is reported when more than one would match.
std::optional<std::string> known_noise_template(LinkView const& view)
{
    if (looks_like_invoice_url(view.stripped))
        return std::nullopt;
    if (auto reason = first_rule(tables::KNOWN_REDIRECT_TEMPLATES, view))
        return reason;
    if (auto reason = first_rule(tables::KNOWN_APPLE_UTILITY_EXACT_PATHS, view))
        return reason;
    if (auto reason = first_rule(tables::KNOWN_APPLE_FIND_MY_TEMPLATES, view))
        return reason;
    for (auto const& media : tables::KNOWN_MEDIA_MARKETING_PATTERNS) {
        if (media.host != view.host)
            continue;
        // A pattern ending in "/" is matched without that slash, since the normalised path has
        // lost its own: "/film/" takes "/film" and "/film/x", and by plain prefix "/films" as
        // well. Other patterns must equal the path.
        bool hit = ends_with(media.pattern, "/")
            ? starts_with(view.normalized_path, media.pattern.substr(0, media.pattern.size() - 1))
            : view.normalized_path == media.pattern;
        if (hit)
            return std::string(tables::A_MEDIA);
    }
    if (auto reason = first_rule(tables::KNOWN_GAME_HELP_LEGAL_TEMPLATES, view))
        return reason;
    // Brings the fragment to one leading slash, so "#home", "#/home" and "#//home" all compare as
    // "/home" and "#/" as "/". A missing or empty fragment stays "", which only a rule with an
    // empty fragment matches.
    std::string fragment;
    if (view.has_fragment && !view.fragment.empty()) {
        size_t first = view.fragment.find_first_not_of('/');
        fragment = "/" + (first == std::string::npos ? std::string() : view.fragment.substr(first));
    }
    for (auto const& rule : tables::KNOWN_NUONUO_HOME_RULES) {
        if (rule.host == view.host && rule.path == view.raw_path && rule.fragment == fragment)
            return std::string(tables::A_NUONUO_HOME);
    }
    if (auto reason = first_rule(tables::KNOWN_URL_NOISE_EXACT_RULES, view))
        return reason;
    return first_rule(tables::KNOWN_URL_NOISE_PREFIX_RULES, view);
}

// Provider and invoice-like URLs leave first, untouched by any rule. The exact-URL rules come
// before the billing check and so apply even beside billing words; the host and path rules after
// it are suspended when the subject or anchor text holds one.
std::optional<std::string> definite_noise(LinkView const& view, std::string_view anchor_text, bool subject_billing_hint)
{
    std::string provider_url = without_userinfo(view.stripped);
    if (providers::is_baiwang_family_url(provider_url) || providers::is_direct_invoice_family_url(provider_url)
        || looks_like_invoice_url(view.stripped))
        return std::nullopt;
    // The whole lower-cased URL must be equal, query and fragment included, so the table entries
    // have to be lower case to match.
    for (auto const& rule : tables::DEFINITE_NOISE_EXACT_URL_RULES) {
        if (view.lowered == rule.url)
            return std::string(rule.reason_code);
    }
    // No keyword holds a blank, so the anchor and subject can be searched apart.
    if (subject_billing_hint || contains_any(lower(anchor_text), tables::BILLING_HINT_KEYWORDS))
        return std::nullopt;
    for (auto const& rule : tables::DEFINITE_NOISE_HOST_RULES) {
        if (view.host == rule.host)
            return std::string(rule.reason_code);
    }
    // The suffix is compared as plain text, so a leading dot in the table entry decides whether
    // the match stops at a label boundary.
    for (auto const& rule : tables::DEFINITE_NOISE_HOST_SUFFIX_RULES) {
        if (ends_with(view.host, rule.host))
            return std::string(rule.reason_code);
    }
    if (auto reason = first_rule(tables::DEFINITE_NOISE_HOST_PATH_PREFIX_RULES, view))
        return reason;
    return first_rule(tables::DEFINITE_NOISE_PROTON_PAGES, view);
}

// On the main web hosts only the listed pages count as navigation, with or without a trailing
// slash. An invoice-like URL is let through to the later rules even on such a page.
bool is_bwjf_navigation_link(LinkView const& view)
{
    return hosts::host_in(hosts::bwjf.main_web_hosts, view.host) && !looks_like_invoice_url(view.stripped)
        && is_one_of(view.normalized_path, tables::BWJF_NAVIGATION_PATHS);
}

Json link_group_key_of(LinkView const& view);

// Replaces the link keys as a whole, so a second call simply leaves the latest values. The anchor
// text is stripped but keeps its case.
void add_link_keys(CandidateDecision& decision, LinkView const& view, LinkCandidate const& link, std::string const& family,
    Json const& expected)
{
    decision.link = LinkDecisionKeys { view.stripped, strip(link.anchor_text), view.url_host, view.raw_path, family, expected };
}

// " PDF " and ".pdf" both become ".pdf"; an empty text stays empty instead of turning into a lone
// dot.
std::string normalize_extension(std::string_view ext)
{
    std::string out = lower(strip(ext));
    if (!out.empty() && out.front() != '.')
        out.insert(out.begin(), '.');
    return out;
}

// Equal keys put links in one group. Only the two known URL shapes get a reduced key; any other
// link is grouped by its full stripped text, so a difference in query or fragment separates it.
Json link_group_key_of(LinkView const& view)
{
    auto pairs = net::url_parts::query_pairs(net::url_parts::raw_query(view.stripped));
    // The name counts in any case and with any value. "?b=2&Wjgs=PDF&a=1&czsj=9" reduces to
    // [["a","1"],["b","2"]], and the same link with "Wjgs=OFD" gives the same key.
    bool has_wjgs = std::any_of(pairs.begin(), pairs.end(), [](auto const& pair) { return lower(pair.first) == "wjgs"; });
    if (has_wjgs) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto const& pair : pairs) {
            std::string name = lower(pair.first);
            if (name != "czsj" && name != "wjgs")
                kept.push_back(pair);
        }
        // Sorting makes the order of the parameters irrelevant. Names keep their case, so "A=1"
        // and "a=1" remain different pairs.
        std::sort(kept.begin(), kept.end());
        Json query = Json::array();
        for (auto const& [name, value] : kept)
            query.push_back(Json::array({ name, value }));
        return Json::array({ view.url_host, view.raw_path, query });
    }
    // Case is ignored for the test, but the key holds the path as written. A missing parameter is
    // entered as "", so this key has five elements whatever the link carries.
    if (contains(view.url_host, "chinatax") && contains(lower(view.raw_path), "exportdzfpwjewm")) {
        auto value = [&](std::string_view name) {
            return net::url_parts::query_value(pairs, name).value_or("");
        };
        return Json::array({ view.url_host, view.raw_path, value("Fphm"), value("Kprq"), value("Jym") });
    }
    return view.stripped;
}

}

// ---- What a message says for its links ---------------------------------------------

struct LinkMessageFacts::Parts {
    // Views of the caller's buffers. What is derived from them below is computed once and not
    // refreshed, so the texts must not change after the first read.
    std::string_view sender;
    std::string_view subject;
    std::string_view body;

    std::string const& lower_sender()
    {
        if (!m_lower_sender)
            m_lower_sender = lower(sender);
        return *m_lower_sender;
    }
    std::string const& lower_subject()
    {
        if (!m_lower_subject)
            m_lower_subject = lower(subject);
        return *m_lower_subject;
    }
    // Both body hints come from a single pass: the first call to either lowers the body, searches
    // both word lists and throws the lowered copy away.
    bool body_document_hint() { return body_hints().first; }
    bool body_billing_hint() { return body_hints().second; }
    bool subject_billing_hint()
    {
        if (!m_subject_billing_hint)
            m_subject_billing_hint = contains_any(lower_subject(), tables::BILLING_HINT_KEYWORDS);
        return *m_subject_billing_hint;
    }
    // Every way the sender or subject alone makes a link Baiwang's.
    providers::BaiwangMailFacts const& baiwang_mail()
    {
        // marks_family is only widened here: what the provider reader found stays true, and the
        // sender is searched in lower case while the subject is searched as written.
        if (!m_baiwang_mail) {
            m_baiwang_mail = providers::read_baiwang_mail_facts(sender, subject);
            m_baiwang_mail->marks_family = m_baiwang_mail->marks_family || contains(lower_sender(), "baiwang")
                || contains(subject, "电子发票下载");
        }
        return *m_baiwang_mail;
    }
    // Depends on the body alone, so all Baiwang links of a message share these fields whatever
    // their URLs.
    Json const& baiwang_fields()
    {
        if (!m_baiwang_fields)
            m_baiwang_fields = providers::extract_baiwang_email_fields(body);
        return *m_baiwang_fields;
    }
    // Holds only what body and subject say; the part that depends on the URL is worked out per
    // link in build_provider_expected_fields.
    providers::DirectInvoiceMailFacts const& direct_invoice()
    {
        if (!m_direct_invoice)
            m_direct_invoice = providers::read_direct_invoice_mail_facts(body, subject);
        return *m_direct_invoice;
    }

private:
    std::pair<bool, bool> body_hints()
    {
        if (!m_body_hints) {
            std::string lowered = lower(body);
            m_body_hints = std::pair { contains_any(lowered, tables::DOCUMENT_LINK_HINTS),
                contains_any(lowered, tables::BILLING_HINT_KEYWORDS) };
        }
        return *m_body_hints;
    }

    // An empty optional means "not read yet", which keeps a result of false or an empty text from
    // being computed again.
    std::optional<std::string> m_lower_sender;
    std::optional<std::string> m_lower_subject;
    std::optional<std::pair<bool, bool>> m_body_hints;
    std::optional<bool> m_subject_billing_hint;
    std::optional<providers::BaiwangMailFacts> m_baiwang_mail;
    std::optional<Json> m_baiwang_fields;
    std::optional<providers::DirectInvoiceMailFacts> m_direct_invoice;
};

// Stores the views and reads nothing. Parts sits behind a pointer that parts() const hands out as
// mutable, which is how const facts can still fill themselves in.
LinkMessageFacts::LinkMessageFacts(std::string_view sender_addr, std::string_view subject, std::string_view body_text)
    : m_parts(std::make_unique<Parts>())
{
    m_parts->sender = sender_addr;
    m_parts->subject = subject;
    m_parts->body = body_text;
}

// Defined here because the header only declares Parts, and unique_ptr needs the complete type to
// delete it.
LinkMessageFacts::~LinkMessageFacts() = default;

bool LinkMessageFacts::describes(LinkCandidate const& link) const
{
    // Compares address and length, not characters, so the check costs the same for a large body.
    // An equal text in another buffer answers false, which loses the reuse but not correctness.
    auto same = [](std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); };
    return same(m_parts->sender, link.sender_addr) && same(m_parts->subject, link.subject)
        && same(m_parts->body, link.body_text);
}

namespace {

// The facts of a candidate's own texts, for callers that decide links one by one: the
// last message's facts are kept per thread and reused while its texts stay the same.
LinkMessageFacts const& facts_of_own_texts(LinkCandidate const& link)
{
    // facts holds views of the three strings beside it. They are declared first so that they are
    // destroyed last.
    struct Cache {
        std::string sender, subject, body;
        std::optional<LinkMessageFacts> facts;
    };
    thread_local Cache cache;
    // Here the contents are compared, so even a hit reads through the whole body once per link;
    // passing LinkMessageFacts avoids that.
    if (!cache.facts || cache.body != link.body_text || cache.subject != link.subject || cache.sender != link.sender_addr) {
        // The old facts must go before the strings they view are overwritten. If an assignment
        // throws, the cache is left without facts and the next call fills it anew.
        cache.facts.reset();
        cache.sender.assign(link.sender_addr);
        cache.subject.assign(link.subject);
        cache.body.assign(link.body_text);
        cache.facts.emplace(cache.sender, cache.subject, cache.body);
    }
    // The reference holds until the next call on this thread with different texts.
    return *cache.facts;
}

LinkMessageFacts const& facts_for(LinkCandidate const& link, LinkMessageFacts const& message)
{
    return message.describes(link) ? message : facts_of_own_texts(link);
}

// The order of the rules is the policy: navigation pages and known templates are dropped, definite
// noise is retained, then come the drop signals, the provider family, document and billing hints,
// and last the tier. Moving a rule changes the outcome of links that match more than one.
CandidateDecision decide_link(LinkCandidate const& link, LinkMessageFacts const& message)
{
    LinkMessageFacts::Parts& mail = message.parts();
    LinkView view = view_link(link.url);

    // The first matching pattern is only recorded on the decision by finish; it has no influence
    // on the bucket or action.
    std::string shadow_reason;
    std::string lower_path = lower(view.raw_path);
    for (std::string_view pattern : tables::SHADOW_NOISE_PATH_PATTERNS) {
        if (contains(lower_path, pattern)) {
            shadow_reason = pattern;
            break;
        }
    }

    Signals signals;
    // "mailto:a" is noted as "non_http_scheme_mailto" and a text without a scheme as
    // "non_http_scheme_unknown". Nothing is returned yet: the noise rules still run before
    // signals.drops() is asked.
    if (!is_http(view))
        signals.extreme = "non_http_scheme_" + (view.scheme.empty() ? std::string("unknown") : view.scheme);

    // Worked out before any rule because finish writes family and expected fields into dropped
    // links too.
    std::string family = detect_provider_family(view.stripped, message);
    Json expected = build_provider_expected_fields(family, view.stripped, message);

    // Captures by reference, so it sees the signals as they are at the moment of the call; set
    // them before calling it.
    auto finish = [&](CandidateBucket bucket, CandidateAction action, std::string_view reason) {
        CandidateDecision decision = decision_from(bucket, action, reason, "url", signals);
        decision.link_group_key = link_group_key_of(view);
        decision.signals.shadow_noise_reason = shadow_reason;
        add_link_keys(decision, view, link, family, expected);
        return decision;
    };

    if (is_bwjf_navigation_link(view)) {
        signals.strong = { "known_bwjf_navigation_link" };
        return finish(BUCKET_NEGATIVE, ACTION_DROP, "A_KNOWN_BWJF_NAVIGATION_LINK");
    }
    if (auto reason = known_noise_template(view)) {
        signals.strong = { "known_noise_template" };
        return finish(BUCKET_NEGATIVE, ACTION_DROP, *reason);
    }
    // Unlike the templates above, this noise stays in the kept bucket and is merely held back from
    // the main chain.
    if (auto reason = definite_noise(view, link.anchor_text, mail.subject_billing_hint())) {
        signals.strong = { "definite_noise_url_family" };
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, *reason);
    }

    std::string lower_anchor = lower(link.anchor_text);
    if (contains_any(view.lowered, tables::MARKETING_LINK_KEYWORDS) || contains_any(lower_anchor, tables::MARKETING_LINK_KEYWORDS))
        signals.strong.insert("marketing_or_tracking_link");
    // Only the path is read, so an image name inside the query does not make the link an asset.
    if (is_one_of(lower(extension_of(view.raw_path)), tables::DECORATIVE_ASSET_EXTENSIONS))
        signals.strong.insert("decorative_asset_link");

    // No keyword holds a blank, so searching each part is searching the blank-joined text.
    auto hint_in_parts = [&](auto const& words) {
        return contains_any(view.lowered, words) || contains_any(lower_anchor, words)
            || contains_any(mail.lower_sender(), words) || contains_any(mail.lower_subject(), words);
    };
    // A word in the body, sender or subject counts for every link of the message, not only for the
    // one standing near it. The cached body result is asked first and spares the other searches
    // when it is true.
    bool document_hint = mail.body_document_hint() || hint_in_parts(tables::DOCUMENT_LINK_HINTS);
    bool billing_hint = mail.body_billing_hint() || hint_in_parts(tables::BILLING_HINT_KEYWORDS);
    if (!document_hint)
        signals.weak.insert("missing_link_keywords");
    if (!billing_hint)
        signals.weak.insert("missing_billing_hints");

    // Asked once the strong and weak signals above are in, and ahead of the family branches, so a
    // link dropped here is not rescued by belonging to a provider.
    if (signals.drops())
        return finish(BUCKET_NEGATIVE, ACTION_DROP, signals.drop_reason());
    if (providers::is_direct_invoice_family(family)) {
        // Assigning replaces strong signals collected above, whereas the Baiwang branch adds to
        // them.
        signals.strong = { family + "_provider_family" };
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_DIRECT_INVOICE_PROVIDER_RECOVERY");
    }
    if (family == providers::BAIWANG_FAMILY) {
        signals.strong.insert("baiwang_provider_family");
        // Without a download kind or a strong token the link still goes down the main chain; it
        // only carries one more weak signal.
        bool strong_download = !providers::infer_baiwang_download_kind(view.stripped).empty()
            || contains_any(view.lowered, tables::BAIWANG_STRONG_URL_TOKENS);
        if (!strong_download)
            signals.weak.insert("missing_strong_baiwang_download_signal");
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_BAIWANG_PROVIDER_RECOVERY");
    }
    // From here on the checks differ only in the reason code they give; a link with both kinds of
    // hint is reported under the document hint.
    if (document_hint)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_DOCUMENT_HINT");
    if (billing_hint)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_BILLING_HINT");
    // The default tier is 4, so a link whose tier was not set is retained instead.
    if (link.tier >= 1 && link.tier <= 3)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_TIER_CONFIDENCE");
    return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED");
}

// Sets the link keys only; bucket, action, signals and link_group_key stay as the caller made
// them.
void augment_with(CandidateDecision& decision, LinkCandidate const& link, LinkMessageFacts const& message)
{
    LinkView view = view_link(link.url);
    std::string family = detect_provider_family(view.stripped, message);
    add_link_keys(decision, view, link, family, build_provider_expected_fields(family, view.stripped, message));
}

// Does not test whether the wrapper rule applies; callers ask should_drop_baiwang_wrapper_url
// first. The group key is set separately because augment_with leaves it alone.
CandidateDecision wrapper_drop_decision(LinkCandidate const& link, LinkMessageFacts const& message)
{
    LinkView view = view_link(link.url);
    CandidateDecision decision = make_candidate_decision(BUCKET_NEGATIVE, ACTION_DROP,
        "A_BAIWANG_REDUNDANT_URL_WITH_ATTACHMENT", "url", { "baiwang_wrapper_url_with_attachment_bundle" });
    decision.link_group_key = link_group_key_of(view);
    augment_with(decision, link, message);
    return decision;
}

}

// ---- Links ------------------------------------------------------------------------

std::string link_url_host(std::string_view url) { return view_link(url).url_host; }

std::string link_url_path(std::string_view url) { return view_link(url).raw_path; }

Json build_link_group_key(std::string_view url) { return link_group_key_of(view_link(url)); }

void augment_link_decision(CandidateDecision& decision, LinkCandidate const& link)
{
    augment_with(decision, link, facts_of_own_texts(link));
}

void augment_link_decision(CandidateDecision& decision, LinkCandidate const& link, LinkMessageFacts const& message)
{
    augment_with(decision, link, facts_for(link, message));
}

CandidateDecision build_link_candidate_decision(LinkCandidate const& link) { return decide_link(link, facts_of_own_texts(link)); }

CandidateDecision build_link_candidate_decision(LinkCandidate const& link, LinkMessageFacts const& message)
{
    return decide_link(link, facts_for(link, message));
}

// Everything must hold at once: the wrapper host, a sender at the notification domain whose local
// part begins with "yun" in any case, and both kinds of attachment. A URL without a parsable host
// fails straight away.
bool should_drop_baiwang_wrapper_url(std::string_view url, std::string_view sender_addr,
    AttachmentExtensions const& raw_attachment_exts)
{
    LinkView view = view_link(url);
    if (view.host.empty() || view.host != hosts::baiwang.wrapper_host)
        return false;
    std::string address = strip(sender_addr);
    size_t at = address.rfind('@');
    if (at == std::string::npos || sender_domain(address) != hosts::baiwang.notification_mail_domain)
        return false;
    if (!starts_with(lower(address.substr(0, at)), "yun"))
        return false;
    bool pdf = false, xml_or_ofd = false;
    // The pair key is ignored, so the two kinds may sit under different file names: {"a": .pdf,
    // "b": .ofd} qualifies, while a PDF alone or XML with OFD does not.
    for (auto const& [pair_key, extensions] : raw_attachment_exts) {
        for (auto const& ext : extensions) {
            std::string normal = normalize_extension(ext);
            pdf = pdf || normal == ".pdf";
            xml_or_ofd = xml_or_ofd || normal == ".xml" || normal == ".ofd";
        }
    }
    return pdf && xml_or_ofd;
}

CandidateDecision build_baiwang_wrapper_drop_decision(LinkCandidate const& link)
{
    return wrapper_drop_decision(link, facts_of_own_texts(link));
}

CandidateDecision build_baiwang_wrapper_drop_decision(LinkCandidate const& link, LinkMessageFacts const& message)
{
    return wrapper_drop_decision(link, facts_for(link, message));
}

// The wrapper rule goes first because the link decision knows nothing of the attachments and could
// send the same link down the main chain.
CandidateDecision decide_body_link(LinkCandidate const& link, AttachmentExtensions const& raw_attachment_exts)
{
    if (should_drop_baiwang_wrapper_url(link.url, link.sender_addr, raw_attachment_exts))
        return build_baiwang_wrapper_drop_decision(link);
    return build_link_candidate_decision(link);
}

CandidateDecision decide_body_link(LinkCandidate const& link, AttachmentExtensions const& raw_attachment_exts,
    LinkMessageFacts const& message)
{
    if (should_drop_baiwang_wrapper_url(link.url, link.sender_addr, raw_attachment_exts))
        return build_baiwang_wrapper_drop_decision(link, message);
    return build_link_candidate_decision(link, message);
}

std::vector<std::pair<std::string, std::string>> prioritize_invoice_links(
    std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto const& pair : pairs) {
        // Only the comparison key is stripped and lowered; the pair itself is kept as written. ("
        // u ", "PDF") followed by ("u", "pdf ") keeps just the first, blanks included. The case of
        // the URL counts.
        if (seen.emplace(strip(pair.first), lower(strip(pair.second))).second)
            kept.push_back(pair);
    }
    return kept;
}

// ---- Provider family and groups -------------------------------------------------

std::string detect_provider_family(std::string_view url, std::string_view sender_addr, std::string_view subject)
{
    // The family reads only the sender and subject of the mail, never its body.
    return detect_provider_family(url, LinkMessageFacts(sender_addr, subject, {}));
}

// Direct-invoice families are asked first and win even when the mail itself is marked as
// Baiwang's.
std::string detect_provider_family(std::string_view url, LinkMessageFacts const& message)
{
    std::string provider_url = without_userinfo(strip(url));
    std::string direct = providers::infer_direct_invoice_family(provider_url);
    if (!direct.empty())
        return direct;
    std::string host = view_link(provider_url).host;
    // The sender and subject take part through baiwang_mail(), so a link can depend on its mail as
    // well as on its own host.
    if (providers::is_baiwang_family_url(provider_url, message.parts().baiwang_mail()) || contains(host, "baiwang")
        || (!host.empty() && ends_with(host, hosts::baiwang.second_invoice_domain)))
        return providers::BAIWANG_FAMILY;
    return {};
}

// Reads the texts again on each call. The overload below makes the same choice of family from
// cached facts, so a new family has to be added to both; an unknown or empty one gives an empty
// object.
Json build_provider_expected_fields(std::string_view family, std::string_view url, std::string_view body_text,
    std::string_view subject)
{
    if (family == providers::BAIWANG_FAMILY)
        return providers::extract_baiwang_email_fields(body_text);
    if (providers::is_direct_invoice_family(family))
        return providers::extract_direct_invoice_email_fields(body_text, url, subject);
    return Json::object();
}

Json build_provider_expected_fields(std::string_view family, std::string_view url, LinkMessageFacts const& message)
{
    if (family == providers::BAIWANG_FAMILY)
        return message.parts().baiwang_fields();
    if (providers::is_direct_invoice_family(family))
        return providers::extract_direct_invoice_email_fields(message.parts().direct_invoice(), url);
    return Json::object();
}

}
