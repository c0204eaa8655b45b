// Link decisions, the Baiwang wrapper, group keys, repeats and provider groups.

#include "mail/candidate_decisions.h"

#include "tests/mail/decision_test_helpers.h"

#include <gtest/gtest.h>

namespace tallywick::mail {
namespace {

using namespace decision_test;


// ---- Links ------------------------------------------------------------------------

struct LinkCase {
    std::string name;
    std::string url;
    std::string anchor;
    // Tier 1 alone is enough to send a link without hints to the main chain; at tier 4 the same
    // link is retained unless words or a provider speak for it.
    int tier;
    std::string sender;
    std::string subject;
    std::string body;
    // In these tables bucket A always pairs with drop, while B pairs with main_chain or
    // retain_only, so the reason code is what tells the B cases apart.
    char const* bucket;
    char const* action;
    char const* reason;
    // Both signal lists are compared whole, so an unexpected extra signal fails a row just as a
    // missing one does.
    Strings strong;
    Strings weak;
    // Null means that no extreme signal is expected. Rows that name a family must still write
    // nullptr here, because the fields are filled by position.
    Json extreme = nullptr;
    char const* family = "";
};

void check_link(LinkCase const& c)
{
    // Many rows share the expectations below, so the trace is what identifies the failing row.
    SCOPED_TRACE(c.name + ": " + c.url);
    Json d = link_decision(
        { .url = c.url, .anchor_text = c.anchor, .tier = c.tier, .sender_addr = c.sender, .subject = c.subject, .body_text = c.body });
    EXPECT_EQ(d.at("candidate_bucket"), c.bucket);
    EXPECT_EQ(d.at("candidate_action"), c.action);
    EXPECT_EQ(d.at("prefilter_reason_code"), c.reason);
    EXPECT_EQ(d.at("source_kind"), "url");
    EXPECT_EQ(strong(d), c.strong);
    EXPECT_EQ(weak(d), c.weak);
    EXPECT_EQ(extreme(d), c.extreme);
    EXPECT_EQ(d.at("provider_family"), c.family);
}

// Expected when neither billing words nor link words turn up in the URL, anchor, subject or body.
// A row that has one kind of word lists just the other signal.
Strings const no_hints { "missing_billing_hints", "missing_link_keywords" };

// These rules drop a link even when the mail itself looks relevant: the mailto row has 发票 in its
// subject and still ends in bucket A, because the scheme is an extreme signal.
TEST(LinkDecisions, SchemesAndNavigationAndNoiseTemplates)
{
    // Several rows come in pairs that mark the edge of a rule. The bwjf home page is dropped as
    // navigation, but the same root with an fphm number goes to the main chain. A noise host with
    // such a number is no longer dropped either, though at tier 4 without hints it is just
    // retained. The privacy path lacking its final slash misses the exact-path rule and is then
    // carried by the word receipt in the subject.
    std::vector<LinkCase> const cases {
        { "mailto", "mailto:billing@example.com", "联系我们", 2, "a@example.com", "您的发票", "", "A", "drop",
            "A_EXTREME_NEGATIVE_SIGNAL", {}, {}, "non_http_scheme_mailto" },
        { "javascript", "javascript:void(0)", "", 4, "", "", "", "A", "drop", "A_EXTREME_NEGATIVE_SIGNAL", {}, no_hints,
            "non_http_scheme_javascript" },
        { "no scheme", "www.example.com/invoice.pdf", "", 4, "", "", "", "A", "drop", "A_EXTREME_NEGATIVE_SIGNAL", {}, {},
            "non_http_scheme_unknown" },
        { "bwjf resource centre", "https://www.bwjf.cn/resourceCenter", "资源中心", 2, "", "发票", "", "A", "drop",
            "A_KNOWN_BWJF_NAVIGATION_LINK", { "known_bwjf_navigation_link" }, {}, nullptr, "baiwang" },
        { "bwjf home with trailing slash", "https://bwjf.cn/", "", 2, "", "发票", "", "A", "drop", "A_KNOWN_BWJF_NAVIGATION_LINK",
            { "known_bwjf_navigation_link" }, {}, nullptr, "baiwang" },
        { "bwjf page that looks like an invoice", "https://www.bwjf.cn/?fphm=24112000000012345678", "", 2, "", "发票", "", "B",
            "main_chain", "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" },
            { "missing_strong_baiwang_download_signal" }, nullptr, "baiwang" },
        { "steam store root", "https://store.steampowered.com/", "Steam", 2, "", "Your receipt", "", "A", "drop",
            "A_KNOWN_GAME_HELP_LEGAL_PAGE", { "known_noise_template" }, {} },
        { "steam account prefix", "https://store.steampowered.com/account/history/", "", 2, "", "Your receipt", "", "A", "drop",
            "A_KNOWN_GAME_HELP_LEGAL_PAGE", { "known_noise_template" }, {} },
        { "steam help, any path", "https://help.steampowered.com/zh-cn/wizard/HelpWithPurchase", "", 2, "", "receipt", "", "A",
            "drop", "A_KNOWN_GAME_HELP_LEGAL_PAGE", { "known_noise_template" }, {} },
        { "apple support article", "https://support.apple.com/HT207594", "", 2, "", "receipt", "", "A", "drop",
            "A_KNOWN_APPLE_UTILITY_PAGE", { "known_noise_template" }, {} },
        { "apple exact path differs by a slash", "https://www.apple.com/legal/privacy/szh", "", 2, "", "receipt", "", "B",
            "main_chain", "B_LINK_DOCUMENT_HINT", { "marketing_or_tracking_link" }, {} },
        { "air china tracking redirect", "https://mailtrack.airchina.com.cn/x/c?u=abc", "", 1, "", "", "", "A", "drop",
            "A_KNOWN_REDIRECT_NOISE_PAGE", { "known_noise_template" }, {} },
        { "tencent video cover", "https://v.qq.com/x/cover/mzc00200abc.html", "", 4, "", "", "", "A", "drop",
            "A_KNOWN_MEDIA_MARKETING_PAGE", { "known_noise_template" }, {} },
        { "tencent film jump page", "https://film.qq.com/act/jump.html?id=1", "", 4, "", "", "", "A", "drop",
            "A_KNOWN_MEDIA_MARKETING_PAGE", { "known_noise_template" }, {} },
        { "nuonuo product home by fragment", "https://open.nuonuo.com/#/home", "", 2, "", "发票", "", "A", "drop",
            "A_KNOWN_NUONUO_PRODUCT_HOME_PAGE", { "known_noise_template" }, {} },
        { "nuonuo fragment without its slash", "https://open.nuonuo.com/#home", "", 2, "", "发票", "", "A", "drop",
            "A_KNOWN_NUONUO_PRODUCT_HOME_PAGE", { "known_noise_template" }, {} },
        { "nuonuo home without the fragment its row names", "https://open.nuonuo.com/", "", 2, "", "发票", "", "B", "main_chain",
            "B_LINK_DOCUMENT_HINT", { "marketing_or_tracking_link" }, {} },
        { "qq mail proxy", "https://mail.qq.com/list/readtemplate", "", 2, "", "发票", "", "A", "drop", "A_KNOWN_QQMAIL_PROXY_PAGE",
            { "known_noise_template" }, {} },
        { "mail click tracking prefix", "https://click.mail.163.com/u/abc123", "", 2, "", "发票", "", "A", "drop",
            "A_KNOWN_REDIRECT_NOISE_PAGE", { "known_noise_template" }, {} },
        { "noise host with an invoice number is kept", "https://store.steampowered.com/?fphm=24112000000012345678", "", 4, "", "",
            "", "B", "retain_only", "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED", {}, no_hints },
        { "the port does not hide a noise host", "https://store.steampowered.com:443/account/history", "", 2, "", "receipt", "", "A",
            "drop", "A_KNOWN_GAME_HELP_LEGAL_PAGE", { "known_noise_template" }, {} },
    };
    for (auto const& c : cases)
        check_link(c);
}

// Definite noise is weaker than the dropped templates: it yields retain_only in bucket B, and for
// host rules billing words in the subject or anchor cancel it.
TEST(LinkDecisions, DefiniteNoiseIsRetainedUnlessTheMailSpeaksOfBilling)
{
    // The social page is retained under "Weekly news" but reaches the main chain under "Your
    // invoice". The exact-URL row stays noise although both anchor and subject say invoice. A sign
    // parameter also lifts the noise rule; that row is still retained, but under the
    // low-confidence reason, so the reason code is the part that proves the difference.
    std::vector<LinkCase> const cases {
        { "social page", "https://www.linkedin.com/company/example", "Follow us", 4, "news@example.com", "Weekly news", "", "B",
            "retain_only", "B_DEFINITE_NOISE_SOCIAL_PAGE", { "definite_noise_url_family" }, {} },
        { "social page in an invoice mail is decided later", "https://www.linkedin.com/company/example", "Follow us", 2,
            "news@example.com", "Your invoice", "", "B", "main_chain", "B_LINK_DOCUMENT_HINT", { "marketing_or_tracking_link" }, {} },
        { "billing words in the anchor", "https://x.com/shop", "Payment details", 4, "", "", "", "B", "main_chain",
            "B_LINK_BILLING_HINT", {}, { "missing_link_keywords" } },
        { "exact URL rule even with billing words", "https://t.me/BandwagonHost", "invoice", 2, "", "invoice", "", "B",
            "retain_only", "B_DEFINITE_NOISE_BANDWAGON_STATUS_PAGE", { "definite_noise_url_family" }, {} },
        { "amazon click tracking suffix", "https://r.us-east-1.awstrack.me/L0/https:%2F%2Fexample.com%2F/1/abc", "", 4, "", "", "",
            "B", "retain_only", "B_DEFINITE_NOISE_TRACKING_HOST", { "definite_noise_url_family" }, {} },
        { "proton blog prefix", "https://proton.me/blog/privacy-tips", "", 4, "", "", "", "B", "retain_only",
            "B_DEFINITE_NOISE_PROTON_BLOG_PAGE", { "definite_noise_url_family" }, {} },
        { "proton product page", "https://proton.me/mail/", "", 4, "", "", "", "B", "retain_only",
            "B_DEFINITE_NOISE_PROTON_ACCOUNT_PAGE", { "definite_noise_url_family" }, {} },
        { "proton vpn support", "https://protonvpn.com/support/refund", "", 4, "", "", "", "B", "retain_only",
            "B_DEFINITE_NOISE_PROTON_SUPPORT_PAGE", { "definite_noise_url_family" }, {} },
        { "jd subscription", "https://sale.jd.com/subscribe/index?id=1", "", 4, "", "", "", "B", "retain_only",
            "B_DEFINITE_NOISE_JD_SUBSCRIPTION_PAGE", { "definite_noise_url_family" }, {} },
        { "a definite-noise host with an invoice token is not noise", "https://www.facebook.com/x?sign=abc", "", 4, "", "", "",
            "B", "retain_only", "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED", { "marketing_or_tracking_link" }, no_hints },
    };
    for (auto const& c : cases)
        check_link(c);
}

// Covers the order of the general rules: two strong negatives drop a link, then document hints,
// billing hints and tier are tried, and whatever is left is retained.
TEST(LinkDecisions, MarketingAssetsHintsAndTiers)
{
    // The logo under a track path is both decorative and tracking, so it is dropped despite 发票 in
    // the subject. The stylesheet has one strong negative, so the same subject still carries it to
    // the main chain. The two trip rows share a URL and differ in tier alone: 1 gives main_chain,
    // 4 gives retain_only.
    std::vector<LinkCase> const cases {
        { "one strong marketing signal is retained", "https://news.example.com/unsubscribe?u=1", "退订", 4, "news@example.com",
            "Newsletter", "Hello there", "B", "retain_only", "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED",
            { "marketing_or_tracking_link" }, no_hints },
        { "tracking asset: two strong signals", "https://cdn.example.com/track/logo.png", "", 2, "", "发票", "", "A", "drop",
            "A_TWO_STRONG_NEGATIVE_SIGNALS", { "decorative_asset_link", "marketing_or_tracking_link" }, {} },
        { "document hint in the URL", "https://files.example.com/download?id=9", "", 4, "", "", "", "B", "main_chain",
            "B_LINK_DOCUMENT_HINT", {}, { "missing_billing_hints" } },
        { "document hint in the body", "https://example.com/d/9", "", 4, "", "", "请点击查看您的账单", "B", "main_chain",
            "B_LINK_DOCUMENT_HINT", {}, {} },
        { "billing hint only", "https://shop.example.com/order/123", "查看支付详情", 4, "", "", "", "B", "main_chain",
            "B_LINK_BILLING_HINT", {}, { "missing_link_keywords" } },
        { "tier confidence", "https://example.com/trip/1", "", 1, "", "", "", "B", "main_chain", "B_LINK_TIER_CONFIDENCE", {},
            no_hints },
        { "nothing at all", "https://example.com/trip/1", "", 4, "", "", "", "B", "retain_only",
            "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED", {}, no_hints },
        { "stylesheet in an invoice mail", "https://example.com/static/site.css", "", 2, "", "发票", "", "B", "main_chain",
            "B_LINK_DOCUMENT_HINT", { "decorative_asset_link" }, {} },
    };
    for (auto const& c : cases)
        check_link(c);
}

// A recognised provider reaches the main chain without needing hint words, but two strong negative
// signals still outrank it, as the last row shows.
TEST(LinkDecisions, ProviderFamiliesGoToTheMainChainWithTheirFacts)
{
    // Holds a seller, an amount and a date in running text; the checks after the loop expect all
    // three to be extracted from it.
    std::string const bw_body = "尊敬的用户，您好：某某科技有限公司为您开具了电子发票，发票金额：100.00元，开票日期：2024-03-05。";
    // Order matters here, because rows 1 and 3 are reused by index below. The sender-only and
    // subject-only rows use a neutral host, so the family can come from nothing but the mail, and
    // they carry the weak signal for a missing download sign. The wjgs=ofd row lacks that weak
    // signal, since the requested format counts as a download sign.
    std::vector<LinkCase> const cases {
        { "bwjf signed invoice", "https://fp.bwjf.cn/downSignInvoice?Fphm=24112000000012345678&sign=ab", "下载", 4, "", "", "",
            "B", "main_chain", "B_DIRECT_INVOICE_PROVIDER_RECOVERY", { "bwjf_signed_invoice_provider_family" }, {}, nullptr,
            "bwjf_signed_invoice" },
        { "chinatax export link", "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Wjgs=PDF&Jym=AB12&Fphm=24112000000012345678&Kprq=20240105",
            "", 4, "", "", "", "B", "main_chain", "B_DIRECT_INVOICE_PROVIDER_RECOVERY", { "chinatax_direct_invoice_provider_family" },
            { "missing_billing_hints" }, nullptr, "chinatax_direct_invoice" },
        { "nuonuo short code, marketing words do not matter", "https://nnfp.jss.com.cn/AbC12345", "open", 4, "", "", "", "B",
            "main_chain", "B_DIRECT_INVOICE_PROVIDER_RECOVERY", { "nuonuo_scan_invoice_provider_family" }, no_hints, nullptr,
            "nuonuo_scan_invoice" },
        { "baiwang preview page", "https://pis.baiwang.com/smkp-vue/previewInvoiceAllEle?param=abc", "查看发票", 4,
            "noreply@example.com", "", bw_body, "B", "main_chain", "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" }, {},
            nullptr, "baiwang" },
        { "baiwang by sender only", "https://www.example.com/x", "", 4, "yun01@baiwang.com", "", bw_body, "B", "main_chain",
            "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" }, { "missing_strong_baiwang_download_signal" }, nullptr,
            "baiwang" },
        { "baiwang by subject", "https://www.example.com/x", "", 2, "", "您的电子发票下载通知", "", "B", "main_chain",
            "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" }, { "missing_strong_baiwang_download_signal" }, nullptr,
            "baiwang" },
        { "baiwang download kind from wjgs", "https://fp.baiwang.com/d?wjgs=ofd&id=1", "", 2, "", "", "", "B", "main_chain",
            "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" }, { "missing_billing_hints" }, nullptr, "baiwang" },
        { "second invoice domain", "https://inv.bwjf.cn/view/1", "", 2, "", "", "", "B", "main_chain",
            "B_BAIWANG_PROVIDER_RECOVERY", { "baiwang_provider_family" }, { "missing_billing_hints", "missing_link_keywords", "missing_strong_baiwang_download_signal" },
            nullptr, "baiwang" },
        { "a provider link that is also a decorative tracking asset is dropped", "https://pis.baiwang.com/track/logo.png", "", 2,
            "", "", "", "A", "drop", "A_TWO_STRONG_NEGATIVE_SIGNALS", { "decorative_asset_link", "marketing_or_tracking_link" },
            { "missing_billing_hints" }, nullptr, "baiwang" },
    };
    for (auto const& c : cases)
        check_link(c);

    // Index 3 is the preview-page row. The anchor is padded here to show that it is stored
    // trimmed.
    Json d = link_decision({ .url = cases[3].url, .anchor_text = " 查看发票 ", .tier = 4,
        .sender_addr = "noreply@example.com", .body_text = bw_body });
    // Whole-object equality also proves that no empty or guessed field is added beside the three
    // facts found in the body.
    EXPECT_EQ(d.at("provider_expected_fields"),
        (Json { { "seller", "某某科技有限公司" }, { "amount", "100.00" }, { "invoice_date", "2024-03-05" } }));
    EXPECT_EQ(d.at("anchor_text"), "查看发票");

    // Index 1 is the tax export link. With no body given, its facts must come from the query: Fphm
    // supplies the invoice number, and Wjgs=PDF becomes the lower-case kind pdf.
    Json direct = link_decision({ .url = cases[1].url, .tier = 4 });
    EXPECT_EQ(direct.at("provider_expected_fields").at("invoice_number"), "24112000000012345678");
    EXPECT_EQ(direct.at("provider_expected_fields").at("preferred_kind"), "pdf");
    // The port remains part of url_host.
    EXPECT_EQ(direct.at("url_host"), "dppt.beijing.chinatax.gov.cn:8443");

    // A link without a provider still carries the field, as an empty object rather than null, so a
    // reader can look it up without a check.
    Json plain = link_decision({ .url = "https://example.com/download", .tier = 4 });
    EXPECT_EQ(plain.at("provider_expected_fields"), Json::object());
}

// Pins the shape of a link decision: which keys it has, in which order, and which of them are
// normalised.
TEST(LinkDecisions, CarryGroupKeyShadowNoiseAndLinkKeys)
{
    // Outer spaces, a mixed-case host, a port and a capitalised path are combined so that each
    // normalisation below has something to act on.
    Json d = link_decision(
        { .url = "  https://Example.COM:8080/Help/download?id=1  ", .anchor_text = " 下载 ", .tier = 4 });
    std::vector<std::string> keys;
    for (auto const& item : d.items())
        keys.push_back(item.key());
    // The order is compared as well. It is not alphabetical, so this also relies on Json keeping
    // the order in which keys were inserted.
    EXPECT_EQ(keys,
        (Strings { "candidate_bucket", "candidate_action", "prefilter_reason_code", "source_kind", "prefilter_signals",
            "link_group_key", "shadow_noise_page_type", "shadow_noise_reason", "source_url", "anchor_text", "url_host", "url_path",
            "provider_family", "provider_expected_fields" }));
    EXPECT_EQ(d.at("candidate_action"), "main_chain"); // shadow noise never changes the action
    EXPECT_EQ(d.at("shadow_noise_page_type"), true);
    // The path says /Help/, so the match ignores case and the lower-case pattern is what gets
    // reported.
    EXPECT_EQ(d.at("shadow_noise_reason"), "/help/");
    EXPECT_EQ(d.at("prefilter_signals").at("shadow_noise_reason"), "/help/");
    // The URL is trimmed but keeps its case, and without a grouping rule the group key is that
    // same text. Only the host is lowered; the path keeps its capital, as servers may treat paths
    // as case-sensitive.
    EXPECT_EQ(d.at("source_url"), "https://Example.COM:8080/Help/download?id=1");
    EXPECT_EQ(d.at("link_group_key"), "https://Example.COM:8080/Help/download?id=1");
    EXPECT_EQ(d.at("url_host"), "example.com:8080");
    EXPECT_EQ(d.at("url_path"), "/Help/download");
    EXPECT_EQ(d.at("anchor_text"), "下载");

    // A URL with no path reports "/", the same as an explicit root.
    Json root = link_decision({ .url = "https://example.com", .tier = 1 });
    EXPECT_EQ(root.at("url_path"), "/");
    EXPECT_EQ(root.at("shadow_noise_page_type"), false);
    // Without a match the reason is an empty string, not null or an absent key.
    EXPECT_EQ(root.at("shadow_noise_reason"), "");
}

// Everything before the @ in the authority is user information. Reading it as the host would apply
// the rules of one site to a link that leads to another.
TEST(LinkDecisions, HostIsNeverTakenFromUserInformation)
{
    struct Case {
        char const* url;
        char const* host;
    };
    // The bracketed row has colons inside the address, so the port may be split off only after the
    // closing bracket. The mailto row has an @ but no authority, hence an empty host.
    Case const cases[] {
        { "https://store.steampowered.com@evil.example/account/", "evil.example" },
        { "https://user:pw@Example.com:8443/x", "example.com:8443" },
        { "https://[2001:DB8::1]:8080/x", "[2001:db8::1]:8080" },
        { "mailto:someone@example.com", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(link_url_host(c.url), c.host);
    }
    // A noise host in user information does not make the link noise.
    Json d = link_decision({ .url = cases[0].url, .tier = 2, .subject = "receipt" });
    // The path is /account/, which would be dropped on the noise host named before the @. With the
    // real host no such rule applies, and receipt in the subject carries the link.
    EXPECT_EQ(d.at("candidate_action"), "main_chain");
}

// The URL and tier stay fixed, so the body is the one input that can change the reason code.
TEST(LinkDecisions, BodyHintsFollowTheBodyOfEachCall)
{
    // Two bodies of the same byte length: the per-body facts must not leak between them.
    std::string const hinted = "发票";
    std::string const plain = "abcdef";
    // Two three-byte UTF-8 characters and six ASCII letters are both 6 bytes. The assertion guards
    // this premise: with unequal sizes, a mix-up keyed on length would go unnoticed.
    ASSERT_EQ(hinted.size(), plain.size());
    // The second round asks for the hinted body right after the plain one, so a stale result shows
    // up in both directions.
    for (int round = 0; round < 2; ++round) {
        Json with = link_decision({ .url = "https://example.com/a", .tier = 4, .body_text = hinted });
        Json without = link_decision({ .url = "https://example.com/a", .tier = 4, .body_text = plain });
        EXPECT_EQ(with.at("prefilter_reason_code"), "B_LINK_DOCUMENT_HINT");
        EXPECT_EQ(without.at("prefilter_reason_code"), "B_NON_PROVIDER_LOW_CONFIDENCE_URL_RETAINED");
    }
}

// Links come from mail bodies, so malformed input has to end in an ordinary decision rather than
// an exception.
TEST(LinkDecisions, NeverThrowOnHostileLinks)
{
    // Among these are an empty URL, an unclosed bracket, a port above 65535, bytes that are not
    // valid UTF-8, a broken percent escape, a path of 1,048,576 letters and a query of 20,000 bare
    // separators.
    std::vector<std::string> const urls {
        "",
        "   ",
        "http://",
        "https://[::1",
        "https://exa mple.com/a b",
        "https://example.com:99999/x",
        "https://example.com/\xff\xfe?pdfurl=%ZZ",
        std::string("https://example.com/") + std::string(1 << 20, 'a'),
        "https://example.com/?" + std::string(20000, '&'),
        "//example.com/protocol-relative",
        "https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/x",
    };
    for (auto const& url : urls) {
        // Cutting the trace keeps the megabyte URL out of failure output; substr at position 0 is
        // valid for the empty string too.
        SCOPED_TRACE(url.substr(0, 60));
        // Declared outside the macro, which runs its statement in a block of its own, so that the
        // result can be examined afterwards.
        Json d;
        EXPECT_NO_THROW(d = link_decision({ .url = url, .tier = 4, .subject = "发票" }));
        EXPECT_TRUE(d.at("candidate_bucket") == "A" || d.at("candidate_bucket") == "B");
        // Holds for the empty URL as well, so readers of url_path need no case for an empty value.
        EXPECT_FALSE(d.at("url_path").get<std::string>().empty());
    }
}

// ---- Baiwang wrapper --------------------------------------------------------------

TEST(BaiwangWrapper, DroppedOnlyBesideItsOwnAttachmentBundle)
{
    // Maps a pair key to the extensions found under it. A PDF together with a structured format,
    // XML or OFD, makes the bundle that renders the link redundant.
    AttachmentExtensions const bundle { { "dzfp_123", { ".pdf", ".xml" } } };
    // The two formats sit under different keys, and one is written "OFD" in capitals without a
    // dot. It still counts, so extensions are pooled over all keys and normalised first.
    AttachmentExtensions const split_bundle { { "a", { ".pdf" } }, { "b", { "OFD" } } };
    AttachmentExtensions const pdf_only { { "dzfp_123", { ".pdf" } } };
    struct Case {
        char const* name;
        char const* url;
        char const* sender;
        AttachmentExtensions exts;
        bool drop;
    };
    // Dropping needs the sender, the host and the bundle to match together, and each false row
    // breaks one of them. The sender's local part must begin with yun in either case, and its
    // domain must be exact: a mail subdomain does not qualify. When a condition fails the link is
    // kept, since it may be the one way to reach the invoice.
    Case const cases[] {
        { "wrapper beside pdf and xml", "https://fp.baiwang.com/preview?id=1", "yun001@baiwang.com", bundle, true },
        { "pdf and ofd under different pair keys", "https://fp.baiwang.com/preview?id=1", "YunFP@baiwang.com", split_bundle, true },
        { "only a pdf", "https://fp.baiwang.com/preview?id=1", "yun001@baiwang.com", pdf_only, false },
        { "no attachments", "https://fp.baiwang.com/preview?id=1", "yun001@baiwang.com", {}, false },
        { "local part not yun", "https://fp.baiwang.com/preview?id=1", "notice@baiwang.com", bundle, false },
        { "other sender domain", "https://fp.baiwang.com/preview?id=1", "yun001@mail.baiwang.com", bundle, false },
        { "other host", "https://pis.baiwang.com/preview?id=1", "yun001@baiwang.com", bundle, false },
        { "wrapper host only in user information", "https://fp.baiwang.com@example.com/p", "yun001@baiwang.com", bundle, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(should_drop_baiwang_wrapper_url(c.url, c.sender, c.exts), c.drop);
    }

    // The sender, the subject and the host all point to the provider, so this link would reach the
    // main chain if the bundle did not remove it.
    LinkCandidate link { .url = "https://fp.baiwang.com/preview?id=1", .anchor_text = "预览", .tier = 2,
        .sender_addr = "yun001@baiwang.com", .subject = "电子发票" };
    // The bundle check runs ahead of the usual link rules, which is why the result has its own
    // reason code and still names the family and group key.
    Json d = body_link_decision(link, bundle);
    EXPECT_EQ(d.at("candidate_bucket"), "A");
    EXPECT_EQ(d.at("candidate_action"), "drop");
    EXPECT_EQ(d.at("prefilter_reason_code"), "A_BAIWANG_REDUNDANT_URL_WITH_ATTACHMENT");
    EXPECT_EQ(strong(d), (Strings { "baiwang_wrapper_url_with_attachment_bundle" }));
    EXPECT_EQ(d.at("link_group_key"), "https://fp.baiwang.com/preview?id=1");
    EXPECT_EQ(d.at("provider_family"), "baiwang");
    // This early decision carries no shadow-noise keys, so code reading them must allow for their
    // absence.
    EXPECT_FALSE(d.contains("shadow_noise_page_type"));

    // The same link beside a lone PDF falls through to the usual rules and is kept.
    Json kept = body_link_decision(link, pdf_only);
    EXPECT_EQ(kept.at("prefilter_reason_code"), "B_BAIWANG_PROVIDER_RECOVERY");
}

// ---- Group keys, repeats, provider groups -------------------------------------------

TEST(LinkGroupKeys, FormatVariantsOfOneInvoiceShareAKey)
{
    // The variants below differ in the wjgs format, the czsj value, the case of names and host,
    // and the order of parameters. None of these may reach the key.
    std::string const base = "https://fp.baiwang.com/api/download?fpdm=011002&fphm=12345678";
    Json pdf = build_link_group_key(base + "&wjgs=pdf&czsj=1700000000");
    Json ofd = build_link_group_key(base + "&WJGS=OFD&czsj=1700000999");
    Json xml = build_link_group_key("https://FP.baiwang.com/api/download?czsj=5&fphm=12345678&wjgs=xml&fpdm=011002");
    EXPECT_TRUE(pdf.is_array());
    EXPECT_EQ(pdf, ofd);
    EXPECT_EQ(pdf, xml);
    // The host is lowered, wjgs and czsj are removed, and the remaining parameters are sorted by
    // name. The third variant lists fphm before fpdm and still gives this result.
    EXPECT_EQ(pdf, (Json::array({ "fp.baiwang.com", "/api/download",
                       Json::array({ Json::array({ "fpdm", "011002" }), Json::array({ "fphm", "12345678" }) }) })));
    // Another fphm means another invoice, so the keys must differ or two documents would be merged
    // into one group.
    EXPECT_NE(pdf, build_link_group_key("https://fp.baiwang.com/api/download?fpdm=011002&fphm=99999999&wjgs=pdf"));

    // With Wjgs present, element 2 of the key is the list of the other parameters: Jym, Fphm and
    // Kprq, which makes three.
    std::string const tax = "https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Wjgs=PDF&Jym=AB&Fphm=1&Kprq=2";
    // The wjgs rule comes first; without it the tax bureau's own fields make the key.
    EXPECT_EQ(build_link_group_key(tax).at(2).size(), 3u);
    // Without Wjgs the key has five flat elements, with the values in the fixed order Fphm, Kprq,
    // Jym whatever their order in the URL. The extra t=9 is ignored.
    Json tax_key = build_link_group_key("https://dppt.beijing.chinatax.gov.cn:8443/kpfw/fpjfzz/v1/exportDzfpwjEwm?Jym=AB&Fphm=1&Kprq=2&t=9");
    EXPECT_EQ(tax_key,
        (Json::array({ "dppt.beijing.chinatax.gov.cn:8443", "/kpfw/fpjfzz/v1/exportDzfpwjEwm", "1", "2", "AB" })));
    // When no grouping rule fits, the key is a plain string holding the trimmed URL, so callers
    // must accept both a string and an array.
    EXPECT_EQ(build_link_group_key(" https://example.com/a?b=1 "), "https://example.com/a?b=1");
}

// A repeat needs both the URL and the anchor to match; a different format or a different label is
// worth keeping.
TEST(LinkRepeats, OnlyExactRepeatsAreRemoved)
{
    // The second pair equals the first once spaces are trimmed and the anchor's case is ignored,
    // and the fifth equals it outright. Pairs 0, 2 and 3 remain.
    std::vector<std::pair<std::string, std::string>> const pairs {
        { "https://a.example/x.pdf", "下载PDF" },
        { " https://a.example/x.pdf ", " 下载pdf " },
        { "https://a.example/x.ofd", "下载PDF" },
        { "https://a.example/x.pdf", "查看" },
        { "https://a.example/x.pdf", "下载PDF" },
    };
    auto kept = prioritize_invoice_links(pairs);
    // Fatal on a wrong size, because the lines below index into the result. They also show that
    // the first occurrence wins and the input order is kept.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], pairs[0]);
    EXPECT_EQ(kept[1], pairs[2]);
    EXPECT_EQ(kept[2], pairs[3]);
}

// Groups tie together the links of one provider, so their key must not depend on link order and
// their facts must merge predictably.
TEST(ProviderGroups, KeysUrlsAndMergedFacts)
{
    // A non-empty second argument takes the place of the URLs in the key.
    EXPECT_EQ(build_provider_group_key("baiwang", "42", { "b", "a" }, Json::object()), "baiwang:42");
    // With that argument empty, the URLs are sorted and joined with a bar, so b, a and a, b give
    // the same key.
    EXPECT_EQ(build_provider_group_key("baiwang", "", { "b", "a" }, Json::object()), "baiwang:a|b");
    // The seller is appended with its inner space removed, so spacing differences do not split a
    // group.
    EXPECT_EQ(build_provider_group_key("nuonuo_scan_invoice", "e1", {}, Json { { "seller", "某 公司" } }),
        "nuonuo_scan_invoice:e1:某公司");
    // Without a family there is no group, and the empty key says so even though an identifier and
    // a URL are given.
    EXPECT_EQ(build_provider_group_key("", "e1", { "https://a" }, Json::object()), "");

    // The blank entry goes, and the last URL equals the first after trimming, so two remain in
    // their original order.
    EXPECT_EQ(collect_provider_group_urls("baiwang", { " https://a ", "", "https://b", "https://a" }),
        (Strings { "https://a", "https://b" }));
    // Without a family, trimming and the removal of blanks still apply, but repeats stay.
    EXPECT_EQ(collect_provider_group_urls("", { " https://a ", "", "https://a" }), (Strings { "https://a", "https://a" }));

    // For each field the first non-blank value wins. The empty amount in the first object gives
    // way to 10.00, the second seller loses to the first, and " OFD " is trimmed, lowered and kept
    // over the later pdf. The blank invoice_code leaves no key, and the entry that is not an
    // object is skipped.
    Json merged = merge_provider_expected_fields({
        Json { { "preferred_kind", " OFD " }, { "amount", "" } },
        Json { { "seller", "甲公司" }, { "amount", "10.00" }, { "invoice_number", "123" } },
        Json { { "seller", "乙公司" }, { "preferred_kind", "pdf" }, { "invoice_code", "  " } },
        Json("not a mapping"),
    });
    EXPECT_EQ(merged,
        (Json { { "seller", "甲公司" }, { "amount", "10.00" }, { "invoice_number", "123" }, { "preferred_kind", "ofd" } }));
}

// One mail can satisfy several family tests at once, so the order in which they are tried decides
// the result.
TEST(ProviderFamily, DirectFamiliesComeBeforeBaiwang)
{
    struct Case {
        char const* url;
        char const* sender;
        char const* subject;
        char const* family;
    };
    // The second row has a sender and a subject that each point to baiwang, yet the link's own
    // direct family wins. On a neutral host the sender or subject alone decides; the subject has
    // to speak of downloading an e-invoice, since a bare 发票通知 gives no family. In the last row the
    // provider follows the @ and is therefore the real host.
    Case const cases[] {
        { "https://fp.bwjf.cn/u/AbCd12", "", "", "bwjf_signed_invoice" },
        { "https://fp.bwjf.cn/u/AbCd12", "yun@baiwang.com", "电子发票下载", "bwjf_signed_invoice" },
        { "https://www.example.com/", "yun@baiwang.com", "", "baiwang" },
        { "https://www.example.com/", "", "您的电子发票下载", "baiwang" },
        { "https://static.baiwang-cdn.example/", "", "", "baiwang" },
        { "https://www.example.com/", "", "发票通知", "" },
        // Names in user information are not hosts.
        { "https://pis.baiwang.com@evil.example/x", "", "", "" },
        { "https://nnfp.jss.com.cn:pw@evil.example/AbC12345", "", "", "" },
        { "https://user@pis.baiwang.com/x", "", "", "baiwang" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(detect_provider_family(c.url, c.sender, c.subject), c.family);
    }
}

}
}
