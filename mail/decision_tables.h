#pragma once

#include <array>
#include <span>
#include <string_view>

// Every host- and text-keyed table of the candidate decisions, as data in one place.
// Hosts are lower case and compared exactly with the link's parsed host (never its
// port or user information). Each row names the service whose host it is; adding a
// row is all it takes to recognise another page of a known kind. The hosts of the
// e-invoice platforms themselves live in providers/provider_hosts.h.
namespace tallywick::mail::decision_tables {

using Words = std::span<std::string_view const>;

// ---- Message tiers ---------------------------------------------------------------

// Sender domains of travel and ticketing services (tier 1). A sender matches when its
// domain begins with an entry.
inline constexpr std::string_view CHINA_RAILWAY_MAIL_DOMAIN = "rails.com.cn";

inline constexpr std::array<std::string_view, 11> TRAVEL_SENDER_DOMAINS {
    "12306.cn",               // 12306 railway ticketing service
    CHINA_RAILWAY_MAIL_DOMAIN, // China Railway's mail domain (e-ticket invoices)
    "didichuxing.com",        // DiDi
    "amap.com",               // Gaode (AutoNavi) ride hailing
    "marriott.com",           // Marriott
    "huazhu.com",             // H World (Huazhu)
    "cits.com.cn",            // CITS
    "meituan.com",            // Meituan
    "mycwt.com",              // CWT
    "cwtsatotravel.com",      // CWT (second domain)
    "citsamex.com",           // CITS's business-travel company
};

inline constexpr std::array<std::string_view, 5> TIER2_SUBJECT_WORDS { "发票", "行程单", "账单", "receipt", "invoice" };
inline constexpr std::array<std::string_view, 4> TIER3_BODY_WORDS { "发票", "报销", "行程", "差旅" };

// ---- Attachments -----------------------------------------------------------------

inline constexpr std::array<std::string_view, 6> INLINE_IMAGE_EXTENSIONS { ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp" };
inline constexpr std::array<std::string_view, 4> VALID_EXTENSIONS { ".pdf", ".jpg", ".jpeg", ".png" };

inline constexpr std::array<std::string_view, 12> DECORATIVE_NAME_KEYWORDS {
    "logo", "banner", "icon", "footer", "header", "signature",
    "avatar", "wechat", "weixin", "qrcode_logo", "thumb", "sprite",
};

// ---- Link words ------------------------------------------------------------------

inline constexpr std::array<std::string_view, 16> MARKETING_LINK_KEYWORDS {
    "unsubscribe", "optout", "preference", "privacy", "track", "tracking", "pixel", "open",
    "facebook", "instagram", "linkedin", "twitter", "weibo", "youtube", "banner", "logo",
};

inline constexpr std::array<std::string_view, 18> DOCUMENT_LINK_HINTS {
    "发票", "下载", "pdf", "行程单", "账单", "receipt", "download", "click", "点击查看",
    "获取", "打开链接", "invoice", "fapiao", "ofd", "xml", "chinatax", "baiwang", "nuonuo",
};

inline constexpr std::array<std::string_view, 9> BILLING_HINT_KEYWORDS {
    "invoice", "receipt", "fapiao", "发票", "账单", "bill", "payment", "付款", "支付",
};

inline constexpr std::array<std::string_view, 9> BAIWANG_STRONG_URL_TOKENS {
    "downloadpdf", "downloadofd", "downloadxml", "previewinvoice", "previewinvoiceall",
    "wjgs=pdf", "wjgs=ofd", "wjgs=xml", "pdfurl=",
};

// A URL holding one of these (lower-cased) is exempt from every noise rule.
inline constexpr std::array<std::string_view, 5> INVOICE_URL_TOKENS {
    "pdfurl=", "downsigninvoice", "fphm=", "jflx=", "sign=",
};

inline constexpr std::array<std::string_view, 11> SHADOW_NOISE_PATH_PATTERNS {
    "/account/", "/support/", "/help/", "/legal/", "/privacy/", "/tos", "/find",
    "/transactions/", "/act/jump.html", "/x/cover/", "/w/article/",
};

inline constexpr std::array<std::string_view, 8> DECORATIVE_ASSET_EXTENSIONS {
    ".js", ".css", ".ico", ".svg", ".gif", ".jpg", ".png", ".jpeg",
};

// Navigation pages of the bwjf platform's main web hosts (providers::provider_hosts::bwjf),
// compared with the normalised path.
inline constexpr std::array<std::string_view, 3> BWJF_NAVIGATION_PATHS { "/resourceCenter", "/productIntroduction", "/" };

// ---- Host and path rules ---------------------------------------------------------

// Raw: the URL's path ("/" when empty). Normalized: trailing slashes removed, "/"
// when nothing is left.
enum class PathForm { Raw, Normalized };
enum class PathMatch { Exact, Prefix, Any };

struct HostPathRule {
    std::string_view host;
    PathForm form;
    PathMatch match;
    std::string_view path;
    std::string_view reason_code;
};

inline constexpr std::string_view A_REDIRECT = "A_KNOWN_REDIRECT_NOISE_PAGE";
inline constexpr std::string_view A_APPLE = "A_KNOWN_APPLE_UTILITY_PAGE";
inline constexpr std::string_view A_ACCOUNT = "A_KNOWN_ACCOUNT_UTILITY_PAGE";
inline constexpr std::string_view A_QQMAIL = "A_KNOWN_QQMAIL_PROXY_PAGE";
inline constexpr std::string_view A_GAME = "A_KNOWN_GAME_HELP_LEGAL_PAGE";
inline constexpr std::string_view A_MEDIA = "A_KNOWN_MEDIA_MARKETING_PAGE";
inline constexpr std::string_view A_NUONUO_HOME = "A_KNOWN_NUONUO_PRODUCT_HOME_PAGE";

inline constexpr std::string_view STEAM_STORE_HOST = "store.steampowered.com";

// Known noise templates before the Apple table (mail-tracking redirects).
inline constexpr std::array<HostPathRule, 2> KNOWN_REDIRECT_TEMPLATES { {
    { "mailtrack.airchina.com.cn", PathForm::Normalized, PathMatch::Prefix, "/x/c", A_REDIRECT }, // Air China mail-tracking redirects
    { "mailclick.liepin.com", PathForm::Normalized, PathMatch::Exact, "/pc/mailclick", A_REDIRECT }, // Liepin mail clicks
} };

inline constexpr std::array<HostPathRule, 5> KNOWN_APPLE_UTILITY_EXACT_PATHS { {
    { "account.apple.com", PathForm::Raw, PathMatch::Exact, "/choose-your-country/", A_APPLE }, // Apple account site
    { "www.icloud.com.cn", PathForm::Raw, PathMatch::Exact, "/find", A_APPLE },                 // iCloud's China site
    { "www.apple.com", PathForm::Raw, PathMatch::Exact, "/legal/privacy/szh/", A_APPLE },       // Apple's main site
    { "www.apple.com", PathForm::Raw, PathMatch::Exact, "/legal/internet-services/icloud/ww/", A_APPLE },
    { "www.apple.com", PathForm::Raw, PathMatch::Exact, "/support/icloud/ww", A_APPLE },
} };

inline constexpr std::array<HostPathRule, 1> KNOWN_APPLE_FIND_MY_TEMPLATES { {
    { "fmipmail.icloud.com", PathForm::Normalized, PathMatch::Prefix, "/fmipservice/mail/fmip", A_APPLE }, // Apple Find My mails
} };

// A pattern ending in "/" matches normalised paths beginning with it less the slash;
// any other pattern matches the normalised path exactly.
struct MediaPattern {
    std::string_view host;
    std::string_view pattern;
};

inline constexpr std::array<MediaPattern, 2> KNOWN_MEDIA_MARKETING_PATTERNS { {
    { "film.qq.com", "/act/jump.html" }, // Tencent Video's film site
    { "v.qq.com", "/x/cover/" },         // Tencent Video's main site
} };

inline constexpr std::array<HostPathRule, 10> KNOWN_GAME_HELP_LEGAL_TEMPLATES { {
    { "help.steampowered.com", PathForm::Normalized, PathMatch::Any, "", A_GAME }, // Steam's help host
    { STEAM_STORE_HOST, PathForm::Normalized, PathMatch::Prefix, "/steam_refunds", A_GAME }, // Steam store
    { STEAM_STORE_HOST, PathForm::Normalized, PathMatch::Prefix, "/about", A_GAME },
    { "www.valvesoftware.com", PathForm::Normalized, PathMatch::Exact, "/en", A_GAME }, // Valve's site
    { "battlenet.com.cn", PathForm::Normalized, PathMatch::Exact, "/", A_GAME },        // Blizzard China, bare domain
    { "kf.battlenet.com.cn", PathForm::Normalized, PathMatch::Prefix, "/w/article", A_GAME }, // its support host
    { "account.battlenet.com.cn", PathForm::Normalized, PathMatch::Prefix, "/transactions", A_GAME }, // its account host
    { "legal.battlenet.com.cn", PathForm::Normalized, PathMatch::Exact, "/privacy", A_GAME }, // its legal host
    { "legal.battlenet.com.cn", PathForm::Normalized, PathMatch::Exact, "/tos", A_GAME },
    { "shop.battlenet.com.cn", PathForm::Normalized, PathMatch::Exact, "/", A_GAME },   // its shop host
} };

// Host, raw path and fragment ("/" plus the fragment without leading slashes, empty
// without a fragment).
struct NuonuoHomeRule {
    std::string_view host;
    std::string_view path;
    std::string_view fragment;
};

inline constexpr std::array<NuonuoHomeRule, 6> KNOWN_NUONUO_HOME_RULES { {
    { "www.nuonuo.com", "/nuonuo/web/aboutone/index/index.html", "" }, // nuonuo's main site
    { "fp.nuonuo.com", "/", "/" },                                      // nuonuo product sub-sites
    { "open.nuonuo.com", "/", "/home" },
    { "inv.nuonuo.com", "/Contents/smartCode/web/index.html", "/index" },
    { "jss.nuonuo.com", "/", "/" },
    { "cloud.nuonuo.com", "/", "" },
} };

inline constexpr std::array<HostPathRule, 10> KNOWN_URL_NOISE_EXACT_RULES { {
    { "support.apple.com", PathForm::Raw, PathMatch::Exact, "/HT207594", A_APPLE },          // Apple support site
    { "apple.com", PathForm::Raw, PathMatch::Exact, "/support/icloud/ww", A_APPLE },          // Apple's bare domain
    { "www.apple.com", PathForm::Raw, PathMatch::Exact, "/cn/privacy/", A_APPLE },            // Apple's main site
    { "accounts.google.com", PathForm::Raw, PathMatch::Exact, "/AccountDisavow", A_ACCOUNT }, // Google accounts site
    { "myaccount.google.com", PathForm::Raw, PathMatch::Exact, "/notifications", A_ACCOUNT }, // Google account settings
    { "mail.qq.com", PathForm::Raw, PathMatch::Exact, "/list/readtemplate", A_QQMAIL },       // QQ mail's web client
    { "event.liepin.com", PathForm::Raw, PathMatch::Exact, "/t1009287/index.html", A_REDIRECT }, // Liepin campaign host
    { "kf.battlenet.com.cn", PathForm::Raw, PathMatch::Exact, "/", A_GAME },                 // Blizzard China support site
    { STEAM_STORE_HOST, PathForm::Raw, PathMatch::Exact, "/", A_GAME },                      // Steam store
    { "steampowered.com", PathForm::Raw, PathMatch::Exact, "/getsteam", A_GAME },            // Steam's main site
} };

inline constexpr std::array<HostPathRule, 3> KNOWN_URL_NOISE_PREFIX_RULES { {
    { "click.mail.163.com", PathForm::Raw, PathMatch::Prefix, "/u/", A_REDIRECT }, // a mail service's click tracking
    { STEAM_STORE_HOST, PathForm::Normalized, PathMatch::Prefix, "/account/", A_GAME },
    { STEAM_STORE_HOST, PathForm::Normalized, PathMatch::Prefix, "/points/", A_GAME },
} };

// ---- Definite noise ----------------------------------------------------------------

struct HostRule {
    std::string_view host; // exact host, or a host suffix in the suffix table
    std::string_view reason_code;
};

inline constexpr std::string_view B_BANDWAGON_STATUS = "B_DEFINITE_NOISE_BANDWAGON_STATUS_PAGE";
inline constexpr std::string_view B_SOCIAL = "B_DEFINITE_NOISE_SOCIAL_PAGE";
inline constexpr std::string_view B_PROTON_ACCOUNT = "B_DEFINITE_NOISE_PROTON_ACCOUNT_PAGE";
inline constexpr std::string_view B_PROTON_SUPPORT = "B_DEFINITE_NOISE_PROTON_SUPPORT_PAGE";
inline constexpr std::string_view B_PROTON_BLOG = "B_DEFINITE_NOISE_PROTON_BLOG_PAGE";
inline constexpr std::string_view B_JD_SURVEY = "B_DEFINITE_NOISE_JD_SURVEY_REDIRECT";

inline constexpr std::string_view PROTON_MAIN_HOST = "proton.me";
inline constexpr std::string_view PROTON_VPN_HOST = "protonvpn.com";

inline constexpr std::array<HostRule, 20> DEFINITE_NOISE_HOST_RULES { {
    { "www.dmit.io", "B_DEFINITE_NOISE_DMIT_ACCOUNT_PAGE" },              // DMIT
    { "bandwagonhost.com", "B_DEFINITE_NOISE_BANDWAGON_ACCOUNT_PAGE" },   // BandwagonHost
    { "status.bandwagonhost.com", B_BANDWAGON_STATUS },                   // its status site
    { "ping.pe", B_BANDWAGON_STATUS },                                    // a ping-test site
    { "port.ping.pe", B_BANDWAGON_STATUS },                               // that site's port test
    { "www.linkedin.com", B_SOCIAL },
    { "www.facebook.com", B_SOCIAL },
    { "www.instagram.com", B_SOCIAL },
    { "twitter.com", B_SOCIAL },
    { "x.com", B_SOCIAL },
    { "mastodon.social", B_SOCIAL },                                      // Mastodon's main instance
    { "www.reddit.com", B_SOCIAL },
    { "help.apple.com", "B_DEFINITE_NOISE_APPLE_UTILITY_PAGE" },          // Apple's help site
    { "www.virustotal.com", "B_DEFINITE_NOISE_SECURITY_UTILITY_PAGE" },   // a security-tools site
    { "account.proton.me", B_PROTON_ACCOUNT },                            // Proton account
    { "mail.proton.me", B_PROTON_ACCOUNT },                               // Proton mail
    { "calendar.proton.me", B_PROTON_ACCOUNT },                           // Proton calendar
    { "wallet.proton.me", B_PROTON_ACCOUNT },                             // Proton wallet
    { "account.protonvpn.com", B_PROTON_ACCOUNT },                        // Proton VPN account
    { "protonvpn.zendesk.com", B_PROTON_SUPPORT },                        // Proton VPN help desk
} };

inline constexpr std::array<HostRule, 1> DEFINITE_NOISE_HOST_SUFFIX_RULES { {
    { ".awstrack.me", "B_DEFINITE_NOISE_TRACKING_HOST" }, // Amazon's e-mail click tracking
} };

struct ExactUrlRule {
    std::string_view url; // whole, lower case
    std::string_view reason_code;
};

inline constexpr std::array<ExactUrlRule, 2> DEFINITE_NOISE_EXACT_URL_RULES { {
    { "https://t.me/bandwagonhost", B_BANDWAGON_STATUS }, // BandwagonHost's messenger channel
    { "https://3.cn/-1hq9xye", B_JD_SURVEY },              // a JD short link to a survey
} };

inline constexpr std::array<HostPathRule, 9> DEFINITE_NOISE_HOST_PATH_PREFIX_RULES { {
    { "kiwivm.64clouds.com", PathForm::Normalized, PathMatch::Prefix, "/ipchange.php", B_BANDWAGON_STATUS }, // BandwagonHost IP change
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Prefix, "/blog", B_PROTON_BLOG }, // Proton's main site
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Prefix, "/legal/", "B_DEFINITE_NOISE_PROTON_LEGAL_PAGE" },
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Prefix, "/support/", B_PROTON_SUPPORT },
    { PROTON_VPN_HOST, PathForm::Normalized, PathMatch::Prefix, "/blog", B_PROTON_BLOG },    // Proton VPN's main site
    { PROTON_VPN_HOST, PathForm::Normalized, PathMatch::Prefix, "/support", B_PROTON_SUPPORT },
    { PROTON_VPN_HOST, PathForm::Normalized, PathMatch::Prefix, "/support-form", B_PROTON_SUPPORT },
    { "jump.jd.com", PathForm::Normalized, PathMatch::Prefix, "/jump/transfer", B_JD_SURVEY }, // JD's redirect host
    { "sale.jd.com", PathForm::Normalized, PathMatch::Prefix, "/subscribe/index", "B_DEFINITE_NOISE_JD_SUBSCRIPTION_PAGE" }, // JD marketing
} };

// Tried after the prefix table.
inline constexpr std::array<HostPathRule, 5> DEFINITE_NOISE_PROTON_PAGES { {
    { PROTON_VPN_HOST, PathForm::Normalized, PathMatch::Prefix, "/support/", B_PROTON_SUPPORT },
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Exact, "/mail", B_PROTON_ACCOUNT },
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Exact, "/drive", B_PROTON_ACCOUNT },
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Exact, "/calendar", B_PROTON_ACCOUNT },
    { PROTON_MAIN_HOST, PathForm::Normalized, PathMatch::Exact, "/", B_PROTON_ACCOUNT },
} };

}
