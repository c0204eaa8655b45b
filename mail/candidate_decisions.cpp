#include "mail/candidate_decisions.h"

#include "core/unicode.h"
#include "providers/baiwang_rules.h"
#include "providers/direct_invoice_rules.h"
#include "providers/provider_hosts.h"
#include "net/url_components.h"
#include "net/url_parts.h"
#include "mail/decision_tables.h"
#include "mail/image_probe.h"
#include "mail/link_normalizer.h"

#include <algorithm>

namespace tallywick::mail {

namespace {

using core::Json;
namespace tables = decision_tables;
namespace hosts = providers::provider_hosts;

std::string strip(std::string_view text) { return core::python_strip(text); }
std::string lower(std::string_view text) { return core::unicode_lower(text); }

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

template<typename Range>
bool contains_any(std::string_view haystack, Range const& needles)
{
    for (std::string_view needle : needles) {
        if (contains(haystack, needle))
            return true;
    }
    return false;
}

template<typename Range>
bool is_one_of(std::string_view value, Range const& values)
{
    return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

// The extension of the last path component, leading dots not counting ("." included).
std::string extension_of(std::string_view name)
{
    size_t slash = name.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t first = base.find_first_not_of('.');
    if (first == std::string_view::npos)
        return {};
    size_t dot = base.rfind('.');
    if (dot == std::string_view::npos || dot < first)
        return {};
    return std::string(base.substr(dot));
}

struct Signals {
    std::set<std::string> strong;
    std::set<std::string> weak;
    std::optional<std::string> extreme;

    bool drops() const { return extreme.has_value() || strong.size() >= 2; }
    std::string_view drop_reason() const
    {
        return extreme ? "A_EXTREME_NEGATIVE_SIGNAL" : "A_TWO_STRONG_NEGATIVE_SIGNALS";
    }
};

constexpr CandidateBucket BUCKET_NEGATIVE = CandidateBucket::Negative;
constexpr CandidateBucket BUCKET_KEPT = CandidateBucket::Kept;
constexpr CandidateAction ACTION_DROP = CandidateAction::Drop;
constexpr CandidateAction ACTION_RETAIN_ONLY = CandidateAction::RetainOnly;
constexpr CandidateAction ACTION_MAIN_CHAIN = CandidateAction::MainChain;

CandidateDecision decision_from(CandidateBucket bucket, CandidateAction action, std::string_view reason,
    std::string_view source_kind, Signals const& signals)
{
    return make_candidate_decision(bucket, action, reason, source_kind,
        std::vector<std::string>(signals.strong.begin(), signals.strong.end()),
        std::vector<std::string>(signals.weak.begin(), signals.weak.end()), signals.extreme);
}

// ---- Links ------------------------------------------------------------------------

struct LinkView {
    std::string stripped;
    std::string lowered;
    std::string scheme; // lower case, empty when the text has none
    std::string host;   // parsed host, lower case, no port, no user information
    std::string url_host;
    std::string raw_path;
    std::string normalized_path;
    std::string fragment;
    bool has_fragment { false };
};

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

LinkView view_link(std::string_view url)
{
    LinkView view;
    view.stripped = strip(url);
    view.lowered = lower(view.stripped);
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
    size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return url;
    return url.substr(0, start) + url.substr(at + 1);
}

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
        bool hit = ends_with(media.pattern, "/")
            ? starts_with(view.normalized_path, media.pattern.substr(0, media.pattern.size() - 1))
            : view.normalized_path == media.pattern;
        if (hit)
            return std::string(tables::A_MEDIA);
    }
    if (auto reason = first_rule(tables::KNOWN_GAME_HELP_LEGAL_TEMPLATES, view))
        return reason;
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

std::optional<std::string> definite_noise(LinkView const& view, std::string_view anchor_text, bool subject_billing_hint)
{
    std::string provider_url = without_userinfo(view.stripped);
    if (providers::is_baiwang_family_url(provider_url) || providers::is_direct_invoice_family_url(provider_url)
        || looks_like_invoice_url(view.stripped))
        return std::nullopt;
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
    for (auto const& rule : tables::DEFINITE_NOISE_HOST_SUFFIX_RULES) {
        if (ends_with(view.host, rule.host))
            return std::string(rule.reason_code);
    }
    if (auto reason = first_rule(tables::DEFINITE_NOISE_HOST_PATH_PREFIX_RULES, view))
        return reason;
    return first_rule(tables::DEFINITE_NOISE_PROTON_PAGES, view);
}

bool is_bwjf_navigation_link(LinkView const& view)
{
    return hosts::host_in(hosts::bwjf.main_web_hosts, view.host) && !looks_like_invoice_url(view.stripped)
        && is_one_of(view.normalized_path, tables::BWJF_NAVIGATION_PATHS);
}

Json link_group_key_of(LinkView const& view);

void add_link_keys(CandidateDecision& decision, LinkView const& view, LinkCandidate const& link, std::string const& family,
    Json const& expected)
{
    decision.link = LinkDecisionKeys { view.stripped, strip(link.anchor_text), view.url_host, view.raw_path, family, expected };
}

std::string normalize_extension(std::string_view ext)
{
    std::string out = lower(strip(ext));
    if (!out.empty() && out.front() != '.')
        out.insert(out.begin(), '.');
    return out;
}

Json link_group_key_of(LinkView const& view)
{
    auto pairs = net::url_parts::query_pairs(net::url_parts::raw_query(view.stripped));
    bool has_wjgs = std::any_of(pairs.begin(), pairs.end(), [](auto const& pair) { return lower(pair.first) == "wjgs"; });
    if (has_wjgs) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto const& pair : pairs) {
            std::string name = lower(pair.first);
            if (name != "czsj" && name != "wjgs")
                kept.push_back(pair);
        }
        std::sort(kept.begin(), kept.end());
        Json query = Json::array();
        for (auto const& [name, value] : kept)
            query.push_back(Json::array({ name, value }));
        return Json::array({ view.url_host, view.raw_path, query });
    }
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
        if (!m_baiwang_mail) {
            m_baiwang_mail = providers::read_baiwang_mail_facts(sender, subject);
            m_baiwang_mail->marks_family = m_baiwang_mail->marks_family || contains(lower_sender(), "baiwang")
                || contains(subject, "电子发票下载");
        }
        return *m_baiwang_mail;
    }
    Json const& baiwang_fields()
    {
        if (!m_baiwang_fields)
            m_baiwang_fields = providers::extract_baiwang_email_fields(body);
        return *m_baiwang_fields;
    }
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

    std::optional<std::string> m_lower_sender;
    std::optional<std::string> m_lower_subject;
    std::optional<std::pair<bool, bool>> m_body_hints;
    std::optional<bool> m_subject_billing_hint;
    std::optional<providers::BaiwangMailFacts> m_baiwang_mail;
    std::optional<Json> m_baiwang_fields;
    std::optional<providers::DirectInvoiceMailFacts> m_direct_invoice;
};

LinkMessageFacts::LinkMessageFacts(std::string_view sender_addr, std::string_view subject, std::string_view body_text)
    : m_parts(std::make_unique<Parts>())
{
    m_parts->sender = sender_addr;
    m_parts->subject = subject;
    m_parts->body = body_text;
}

LinkMessageFacts::~LinkMessageFacts() = default;

bool LinkMessageFacts::describes(LinkCandidate const& link) const
{
    auto same = [](std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); };
    return same(m_parts->sender, link.sender_addr) && same(m_parts->subject, link.subject)
        && same(m_parts->body, link.body_text);
}

namespace {

// The facts of a candidate's own texts, for callers that decide links one by one: the
// last message's facts are kept per thread and reused while its texts stay the same.
LinkMessageFacts const& facts_of_own_texts(LinkCandidate const& link)
{
    struct Cache {
        std::string sender, subject, body;
        std::optional<LinkMessageFacts> facts;
    };
    thread_local Cache cache;
    if (!cache.facts || cache.body != link.body_text || cache.subject != link.subject || cache.sender != link.sender_addr) {
        cache.facts.reset();
        cache.sender.assign(link.sender_addr);
        cache.subject.assign(link.subject);
        cache.body.assign(link.body_text);
        cache.facts.emplace(cache.sender, cache.subject, cache.body);
    }
    return *cache.facts;
}

LinkMessageFacts const& facts_for(LinkCandidate const& link, LinkMessageFacts const& message)
{
    return message.describes(link) ? message : facts_of_own_texts(link);
}

CandidateDecision decide_link(LinkCandidate const& link, LinkMessageFacts const& message)
{
    LinkMessageFacts::Parts& mail = message.parts();
    LinkView view = view_link(link.url);

    std::string shadow_reason;
    std::string lower_path = lower(view.raw_path);
    for (std::string_view pattern : tables::SHADOW_NOISE_PATH_PATTERNS) {
        if (contains(lower_path, pattern)) {
            shadow_reason = pattern;
            break;
        }
    }

    Signals signals;
    if (!is_http(view))
        signals.extreme = "non_http_scheme_" + (view.scheme.empty() ? std::string("unknown") : view.scheme);

    std::string family = detect_provider_family(view.stripped, message);
    Json expected = build_provider_expected_fields(family, view.stripped, message);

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
    if (auto reason = definite_noise(view, link.anchor_text, mail.subject_billing_hint())) {
        signals.strong = { "definite_noise_url_family" };
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, *reason);
    }

    std::string lower_anchor = lower(link.anchor_text);
    if (contains_any(view.lowered, tables::MARKETING_LINK_KEYWORDS) || contains_any(lower_anchor, tables::MARKETING_LINK_KEYWORDS))
        signals.strong.insert("marketing_or_tracking_link");
    if (is_one_of(lower(extension_of(view.raw_path)), tables::DECORATIVE_ASSET_EXTENSIONS))
        signals.strong.insert("decorative_asset_link");

    // No keyword holds a blank, so searching each part is searching the blank-joined text.
    auto hint_in_parts = [&](auto const& words) {
        return contains_any(view.lowered, words) || contains_any(lower_anchor, words)
            || contains_any(mail.lower_sender(), words) || contains_any(mail.lower_subject(), words);
    };
    bool document_hint = mail.body_document_hint() || hint_in_parts(tables::DOCUMENT_LINK_HINTS);
    bool billing_hint = mail.body_billing_hint() || hint_in_parts(tables::BILLING_HINT_KEYWORDS);
    if (!document_hint)
        signals.weak.insert("missing_link_keywords");
    if (!billing_hint)
        signals.weak.insert("missing_billing_hints");

    if (signals.drops())
        return finish(BUCKET_NEGATIVE, ACTION_DROP, signals.drop_reason());
    if (providers::is_direct_invoice_family(family)) {
        signals.strong = { family + "_provider_family" };
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_DIRECT_INVOICE_PROVIDER_RECOVERY");
    }
    if (family == providers::BAIWANG_FAMILY) {
        signals.strong.insert("baiwang_provider_family");
        bool strong_download = !providers::infer_baiwang_download_kind(view.stripped).empty()
            || contains_any(view.lowered, tables::BAIWANG_STRONG_URL_TOKENS);
        if (!strong_download)
            signals.weak.insert("missing_strong_baiwang_download_signal");
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_BAIWANG_PROVIDER_RECOVERY");
    }
    if (document_hint)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_DOCUMENT_HINT");
    if (billing_hint)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_BILLING_HINT");
    if (link.tier >= 1 && link.tier <= 3)
        return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_LINK_TIER_CONFIDENCE");
    return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED");
}

void augment_with(CandidateDecision& decision, LinkCandidate const& link, LinkMessageFacts const& message)
{
    LinkView view = view_link(link.url);
    std::string family = detect_provider_family(view.stripped, message);
    add_link_keys(decision, view, link, family, build_provider_expected_fields(family, view.stripped, message));
}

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

// ---- Message tier -----------------------------------------------------------------

std::string sender_address(std::string_view from_header)
{
    std::string text = strip(from_header);
    size_t close = text.rfind('>');
    if (close != std::string::npos) {
        size_t open = text.rfind('<', close);
        if (open != std::string::npos)
            return strip(std::string_view(text).substr(open + 1, close - open - 1));
    }
    if (text.find('@') == std::string::npos)
        return {};
    // A bare address, perhaps with a display name in front of it.
    size_t space = text.find_last_of(" \t");
    return space == std::string::npos ? text : text.substr(space + 1);
}

std::string sender_domain(std::string_view address)
{
    size_t at = address.rfind('@');
    if (at == std::string_view::npos)
        return {};
    return lower(strip(address.substr(at + 1)));
}

int classify_email_tier(std::string_view sender, std::string_view subject, std::string_view body_text)
{
    std::string domain = sender_domain(sender_address(sender));
    if (!domain.empty()) {
        std::string probe = "@" + domain;
        for (std::string_view entry : tables::TRAVEL_SENDER_DOMAINS) {
            if (contains(probe, "@" + std::string(entry)))
                return 1;
        }
    }
    if (contains_any(lower(subject), tables::TIER2_SUBJECT_WORDS))
        return 2;
    if (contains_any(lower(body_text), tables::TIER3_BODY_WORDS))
        return 3;
    return 4;
}

// ---- Decision records -----------------------------------------------------------

CandidateDecision make_candidate_decision(CandidateBucket bucket, CandidateAction action, std::string_view reason_code,
    std::string_view source_kind, std::vector<std::string> const& strong, std::vector<std::string> const& weak,
    std::optional<std::string> const& extreme)
{
    auto sorted_unique = [](std::vector<std::string> values) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        return values;
    };
    CandidateDecision decision;
    decision.bucket = bucket;
    decision.action = action;
    decision.reason_code = reason_code;
    decision.source_kind = source_kind;
    decision.signals.extreme = extreme;
    decision.signals.strong = sorted_unique(strong);
    decision.signals.weak = sorted_unique(weak);
    return decision;
}

// ---- Attachments ------------------------------------------------------------------

CandidateDecision build_attachment_candidate_decision(AttachmentCandidate const& candidate)
{
    std::string ext = lower(extension_of(candidate.filename));
    auto size = static_cast<std::int64_t>(candidate.payload.size());
    bool is_image = is_one_of(ext, tables::INLINE_IMAGE_EXTENSIONS);
    bool is_inline = contains(lower(candidate.content_disposition), "inline")
        && starts_with(lower(strip(candidate.content_type)), "image/");
    std::string source_kind(candidate.zip_context.empty() ? std::string_view("attachment") : candidate.zip_context);

    std::optional<ImageSize> dimensions;
    if (is_image && !candidate.payload.empty())
        dimensions = read_image_size(candidate.payload);

    Signals signals;
    if (is_inline)
        signals.strong.insert("inline_image");
    if (is_image && size < SMALL_IMAGE_BYTES)
        signals.weak.insert("small_image_under_50kb");
    if (is_image && size < TINY_IMAGE_BYTES)
        signals.strong.insert("tiny_image_under_10kb");
    if (contains_any(lower(candidate.filename), tables::DECORATIVE_NAME_KEYWORDS))
        signals.strong.insert("decorative_filename");
    if (dimensions) {
        if (dimensions->width <= TRACKING_PIXEL_DIMENSION && dimensions->height <= TRACKING_PIXEL_DIMENSION
            && size <= TRACKING_PIXEL_BYTES)
            signals.extreme = "tracking_pixel";
        else if (dimensions->width <= TINY_IMAGE_DIMENSION && dimensions->height <= TINY_IMAGE_DIMENSION)
            signals.strong.insert("tiny_image_dimensions");
    }

    auto finish = [&](CandidateBucket bucket, CandidateAction action, std::string_view reason) {
        CandidateDecision decision = decision_from(bucket, action, reason, source_kind, signals);
        decision.has_image_meta = true;
        decision.image_meta = dimensions;
        return decision;
    };

    if (signals.drops())
        return finish(BUCKET_NEGATIVE, ACTION_DROP, signals.drop_reason());
    if (size > MAX_ATTACHMENT_BYTES) {
        signals.weak.insert("attachment_over_5mb");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ATTACHMENT_OVER_5MB_RETAIN");
    }
    if (source_kind == ZIP_CONTEXT_CONTAINER_FAILED) {
        signals.weak.insert("zip_unpack_failed");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ZIP_UNPACK_FAILED_RETAIN");
    }
    if (source_kind == ZIP_CONTEXT_CONTAINER_FILTERED) {
        signals.weak.insert("zip_members_filtered");
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_ZIP_FILTERED_TO_OUTER_CONTAINER");
    }
    if (is_image && candidate.tier == 4) {
        switch (detect_qr_code(candidate.payload)) {
        case QrOutcome::NotFound:
            signals.weak.insert("missing_qr");
            return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_TIER4_IMAGE_NO_QR_RETAIN");
        case QrOutcome::Unknown:
            signals.weak.insert("qr_detection_unavailable");
            return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_TIER4_IMAGE_QR_UNKNOWN_RETAIN");
        case QrOutcome::Found:
            break;
        }
    }
    if (is_image && !signals.weak.empty())
        return finish(BUCKET_KEPT, ACTION_RETAIN_ONLY, "B_LOW_CONFIDENCE_IMAGE_RETAIN");
    return finish(BUCKET_KEPT, ACTION_MAIN_CHAIN, "B_ATTACHMENT_MAIN_CHAIN");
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

std::string detect_provider_family(std::string_view url, LinkMessageFacts const& message)
{
    std::string provider_url = without_userinfo(strip(url));
    std::string direct = providers::infer_direct_invoice_family(provider_url);
    if (!direct.empty())
        return direct;
    std::string host = view_link(provider_url).host;
    if (providers::is_baiwang_family_url(provider_url, message.parts().baiwang_mail()) || contains(host, "baiwang")
        || (!host.empty() && ends_with(host, hosts::baiwang.second_invoice_domain)))
        return providers::BAIWANG_FAMILY;
    return {};
}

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

Json merge_provider_expected_fields(std::vector<Json> const& field_maps)
{
    static constexpr std::array<std::string_view, 7> keys {
        "seller", "purchaser", "amount", "invoice_date", "invoice_number", "invoice_code", "preferred_kind",
    };
    Json merged = Json::object();
    for (std::string_view key : keys) {
        for (Json const& map : field_maps) {
            if (!map.is_object())
                continue;
            auto it = map.find(key);
            if (it == map.end() || !it->is_string() || strip(it->get<std::string>()).empty())
                continue;
            std::string value = it->get<std::string>();
            merged[std::string(key)] = key == "preferred_kind" ? lower(strip(value)) : value;
            break;
        }
    }
    return merged;
}

std::vector<std::string> collect_provider_group_urls(std::string_view family, std::vector<std::string> const& urls)
{
    if (family == providers::BAIWANG_FAMILY)
        return providers::collect_baiwang_candidate_urls("", urls);
    if (providers::is_direct_invoice_family(family))
        return providers::collect_direct_invoice_candidate_urls("", urls);
    std::vector<std::string> out;
    for (auto const& url : urls) {
        std::string stripped = strip(url);
        if (!stripped.empty())
            out.push_back(std::move(stripped));
    }
    return out;
}

ProviderGroupUrls::ProviderGroupUrls(std::string_view family)
    : m_unique(family == providers::BAIWANG_FAMILY || providers::is_direct_invoice_family(family))
{
}

void ProviderGroupUrls::add(std::string_view url)
{
    std::string stripped = strip(url);
    if (stripped.empty())
        return;
    if (m_unique && !m_seen.insert(stripped).second)
        return;
    m_urls.push_back(std::move(stripped));
}

std::string build_provider_group_key(std::string_view family, std::string_view email_id,
    std::vector<std::string> const& candidate_urls, Json const& expected_fields)
{
    if (family == providers::BAIWANG_FAMILY)
        return providers::build_baiwang_group_key(email_id, candidate_urls);
    if (providers::is_direct_invoice_family(family))
        return providers::build_direct_invoice_group_key(family, email_id, expected_fields, candidate_urls);
    return {};
}

// ---- Link budget ------------------------------------------------------------------

LinkBudget::LinkBudget(int per_message, int per_run)
    : m_per_message(per_message)
    , m_per_run(per_run)
{
}

void LinkBudget::begin_message() { m_message_count = 0; }

CandidateDecision LinkBudget::admit(CandidateDecision decision)
{
    if (decision.action != ACTION_MAIN_CHAIN || (decision.link && !decision.link->provider_family.empty()))
        return decision;
    char const* exhausted = nullptr;
    if (m_message_count >= m_per_message)
        exhausted = "link_cap_per_message";
    else if (m_run_count >= m_per_run)
        exhausted = "link_cap_per_run";
    if (!exhausted) {
        ++m_message_count;
        ++m_run_count;
        return decision;
    }
    decision.bucket = BUCKET_KEPT;
    decision.action = ACTION_RETAIN_ONLY;
    decision.reason_code = REASON_LINK_CAP_RETAINED;
    std::vector<std::string>& weak = decision.signals.weak;
    weak.emplace_back(exhausted);
    std::sort(weak.begin(), weak.end());
    weak.erase(std::unique(weak.begin(), weak.end()), weak.end());
    return decision;
}

}
