// providers/: what the program knows about invoice platforms: their hosts, the
// per-family link rules (Baiwang, direct invoice), and the text of their XML and PDF
// documents. It fetches nothing itself; net/ does that.
#pragma once

#include <array>
#include <span>
#include <string_view>

// Host names of the e-invoice platforms, one table per provider family, kept in this
// one place. Hosts are lower case and compared exactly unless a field says otherwise;
// adding a host to a list is all it takes to recognise a new mirror of a platform.
namespace tallywick::providers::provider_hosts {

using HostList = std::span<std::string_view const>;

// Baiwang, and the roles its mails, pages and redirects use.
struct BaiwangHosts {
    HostList host_tokens;                 // substrings of a URL's authority
    std::string_view short_link_host;     // short links (a URL token)
    std::string_view mail_link_host;      // e-fapiao mail-link service ("/api/affair/maillink")
    std::string_view wrapper_host;        // invoice wrapper pages mailed beside attachments
    std::string_view notification_mail_domain; // sender domain of the wrapper mails
    std::string_view second_invoice_domain;    // host suffix of the group's second invoice domain
    std::string_view preview_api_host;    // "/bwmg/mix/bw/previewInvoiceQd", "downloadFormat"
    std::string_view public_website_host; // marketing site, tried last
    std::string_view format_host;         // format service ("/format/d")
};

// bwjf (the Baiwang group's signed-invoice service; also home of Baiwang short links).
struct BwjfHosts {
    HostList main_web_hosts;       // navigation pages, never invoices
    HostList signed_invoice_hosts; // "/u/<code>" short links and "/downsigninvoice"
};

// The Beijing tax bureau's digital e-invoice service.
struct ChinataxHosts {
    HostList invoice_hosts;
    int invoice_port;              // the https port its links name
};

struct FpyunHosts {
    HostList api_hosts;            // "/invoice/qd/download/getInvoiceFile"
};

struct NuonuoHosts {
    HostList invoice_hosts;        // scan invoices, short codes and the detail API
    HostList main_site_hosts;
};

struct PddHosts {
    HostList invoice_file_hosts;
};

// JD Cloud object storage: virtual-hosted buckets under a fixed domain.
struct JdcloudHosts {
    std::string_view object_storage_suffix; // host must end with it (leading dot included)
    HostList invoice_bucket_prefixes;        // and begin with one of these
};

struct KpbydHosts {
    HostList download_hosts;
};

namespace detail {
inline constexpr std::array<std::string_view, 2> baiwang_tokens { "baiwang.com", "efapiao.baiwang.com" };
inline constexpr std::array<std::string_view, 2> bwjf_main { "www.bwjf.cn", "bwjf.cn" };
inline constexpr std::array<std::string_view, 1> bwjf_signed { "fp.bwjf.cn" };
inline constexpr std::array<std::string_view, 1> chinatax_invoice { "dppt.beijing.chinatax.gov.cn" };
inline constexpr std::array<std::string_view, 1> fpyun_api { "api.fpyun.com" };
inline constexpr std::array<std::string_view, 1> nuonuo_invoice { "nnfp.jss.com.cn" };
inline constexpr std::array<std::string_view, 2> nuonuo_main { "www.nuonuo.com", "nuonuo.com" };
inline constexpr std::array<std::string_view, 1> pdd_files { "invoice.pinduoduo.com" };
inline constexpr std::array<std::string_view, 1> jdcloud_buckets { "invoice" };
inline constexpr std::array<std::string_view, 1> kpbyd_download { "download.kpbyd.com" };
}

inline constexpr BaiwangHosts baiwang {
    .host_tokens = detail::baiwang_tokens,
    .short_link_host = "fp.bwjf.cn",
    .mail_link_host = "efapiao.baiwang.com",
    .wrapper_host = "fp.baiwang.com",
    .notification_mail_domain = "baiwang.com",
    .second_invoice_domain = "bwjf.cn",
    .preview_api_host = "pis.baiwang.com",
    .public_website_host = "www.baiwang.com",
    .format_host = "format.baiwang.com",
};

inline constexpr BwjfHosts bwjf { .main_web_hosts = detail::bwjf_main, .signed_invoice_hosts = detail::bwjf_signed };
inline constexpr ChinataxHosts chinatax { .invoice_hosts = detail::chinatax_invoice, .invoice_port = 8443 };
inline constexpr FpyunHosts fpyun { .api_hosts = detail::fpyun_api };
inline constexpr NuonuoHosts nuonuo { .invoice_hosts = detail::nuonuo_invoice, .main_site_hosts = detail::nuonuo_main };
inline constexpr PddHosts pdd { .invoice_file_hosts = detail::pdd_files };
inline constexpr JdcloudHosts jdcloud { .object_storage_suffix = ".jdcloud-oss.com", .invoice_bucket_prefixes = detail::jdcloud_buckets };
inline constexpr KpbydHosts kpbyd { .download_hosts = detail::kpbyd_download };

// Exact membership of a lower-case host.
bool host_in(HostList hosts, std::string_view host);

// A JD Cloud object-storage host of an invoice bucket.
bool is_jdcloud_invoice_bucket_host(std::string_view host);

}
