/*
 * Routes an invoice link, or a provider group's links, to one of two outcomes. The family named in
 * the candidate info, or else the shape of the links, decides whether the group ends in one
 * unresolved provider record or its URLs go to the browser road. That choice comes after the URL
 * list is built and the mail folder exists, since the browser road writes its files there. The
 * constructor prepares the URL policy and transport that the browser road uses, and the time
 * helpers bound its waits.
 */
#include "providers/pdf_converter.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "net/browser_guard.h"
#include "net/browser_page.h"
#include "providers/baiwang_rules.h"
#include "providers/direct_invoice_rules.h"
#include "providers/provider_hosts.h"
#include "providers/web_page_rules.h"

#include <cmath>
#include <cstdio>

namespace tallywick::providers {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto DEADLINE_MARGIN = 2000ms;

double elapsed_ms(Clock::time_point started)
{
    // Scaling by ten around the rounding keeps one decimal: 1234.56 ms becomes 12345.6, then
    // 12346, then 1234.6.
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return std::round(ms * 10.0) / 10.0;
}

std::vector<std::string> json_strings(Json const& info, std::string_view key)
{
    // A missing key, a value that is not an array and entries that are not strings all add
    // nothing, so malformed candidate info shortens the list instead of throwing.
    std::vector<std::string> out;
    if (auto const* list = core::json_member(info, key); list && list->is_array()) {
        for (auto const& item : *list) {
            if (item.is_string())
                out.push_back(item.get<std::string>());
        }
    }
    return out;
}

std::string safe(std::string_view url) { return net::PublicUrlPolicy::sanitize(url); }

}

PdfConverter::PdfConverter(PdfConverterOptions options)
    : m_options(std::move(options))
{
    // Fixed once here, so a later change of working directory cannot move the logs, mail folders
    // or downloads.
    m_options.staging_dir = fs::absolute(m_options.staging_dir);
    // The Beijing tax bureau serves digital e-invoices on port 8443.
    for (auto host : provider_hosts::chinatax.invoice_hosts)
        m_options.policy.allowed_host_ports.push_back(net::HostPort { std::string(host), provider_hosts::chinatax.invoice_port });
    // The port exceptions must already be in the options when the policy is built from them.
    m_policy = std::make_unique<net::PublicUrlPolicy>(m_options.policy);
    m_transport = std::make_unique<net::PinnedHttpTransport>(m_options.transport);
}

PdfConverter::~PdfConverter() = default;

std::chrono::milliseconds PdfConverter::generic_timeout() const
{
    // Zero or a negative value counts as 30000 and so ends at the 12000 cap; 5000 is raised to
    // 8000, and 10000 stays as it is.
    std::int64_t base = m_options.timeout_ms > 0 ? m_options.timeout_ms : 30000;
    return std::chrono::milliseconds(std::clamp<std::int64_t>(base, 8000, 12000));
}

std::chrono::milliseconds PdfConverter::remaining() const
{
    // A day stands in for "no limit", so callers can take a minimum or clamp without a special
    // case.
    if (!m_options.deadline)
        return std::chrono::hours(24);
    // With 5000 ms to the deadline this gives 3000; with 1500 ms it gives -500, which the next
    // step raises to 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*m_options.deadline - DEADLINE_MARGIN - Clock::now());
    return std::max(left, 0ms);
}

void PdfConverter::process_log(std::string_view level, std::string_view reason_code, std::string_view url)
{
    // The process log is best effort: a core::Failure while appending becomes a warning and leaves
    // the link's result unchanged.
    try {
        core::append_line(m_options.staging_dir / "process_log.txt",
            "[" + std::string(level) + "] " + std::string(reason_code) + ": " + safe(url));
    } catch (core::Failure const& failure) {
        core::log_warning("process log could not be written: " + failure.text());
    }
}

void PdfConverter::finished(Json const& record)
{
    // The callback is optional, and calling an empty std::function would throw.
    if (m_options.on_record)
        m_options.on_record(record);
}

std::vector<Json> PdfConverter::process_invoice_links(std::string const& text_content, std::string const& subject,
    std::string const& email_id, bool return_metadata, Json const& candidate_info)
{
    // Anything but an object is replaced by an empty one, so every lookup below falls back to its
    // default.
    Json info = candidate_info.is_object() ? candidate_info : Json::object();
    std::string family = core::python_strip(core::json_string(info, "provider_family"));
    std::string primary = core::json_string(info, "source_url");
    if (primary.empty())
        primary = text_content;
    auto extras = json_strings(info, "provider_candidate_urls");

    std::vector<std::string> urls;
    // A named family selects its own collector over the primary URL and the extras. The generic
    // branch reads the mail text and subject instead and uses neither of those.
    if (family == BAIWANG_FAMILY)
        urls = collect_baiwang_candidate_urls(primary, extras);
    else if (is_direct_invoice_family(family))
        urls = collect_direct_invoice_candidate_urls(primary, extras);
    else
        urls = generic_candidate_urls(text_content, subject);
    // Returning here means a mail without links leaves no empty folder behind, and later code may
    // rely on urls.front().
    if (urls.empty())
        return {};

    fs::path mail_dir = m_options.staging_dir / mail_folder_name(email_id, subject);
    fs::create_directories(mail_dir);

    auto mail = read_baiwang_mail_facts("", subject);
    // One Baiwang link is enough to treat the whole list as a Baiwang group, and this test wins
    // over a direct-invoice family.
    bool baiwang = family == BAIWANG_FAMILY
        || std::any_of(urls.begin(), urls.end(), [&](auto const& url) { return is_baiwang_family_url(url, mail); });
    std::string direct_family = is_direct_invoice_family(family) ? family : "";
    // A family given by the caller is kept. Otherwise the first URL that fits a family decides for
    // all the URLs, including those that fit none.
    if (!baiwang && direct_family.empty()) {
        for (auto const& url : urls) {
            direct_family = infer_direct_invoice_family(url);
            if (!direct_family.empty())
                break;
        }
    }
    if (baiwang || !direct_family.empty()) {
        Json record = provider_road_unavailable(baiwang ? BAIWANG_FAMILY : direct_family, urls, info);
        // Reported before the mode is looked at: without metadata the caller gets an empty list,
        // and the callback is the only receiver of the record.
        finished(record);
        if (return_metadata)
            return { record };
        return {};
    }
    return generic_road(urls, mail_dir, return_metadata);
}

// The two platform recoveries are not part of this build: the group ends unresolved
// with a reason that says so, never as a silent empty result.
Json PdfConverter::provider_road_unavailable(std::string const& family, std::vector<std::string> const& urls,
    Json const& info)
{
    auto started = Clock::now();
    std::string source = core::json_string(info, "source_url");
    if (source.empty())
        source = urls.front();
    bool is_baiwang = family == BAIWANG_FAMILY;
    core::log_warning(std::string(is_baiwang ? "Baiwang" : "Direct-invoice (" + family + ")")
        + " group recovery is not built yet; the group stays unresolved: " + safe(source));
    process_log("ERROR", PROVIDER_ROAD_UNAVAILABLE, source);
    Json expected = core::json_value(info, "provider_expected_fields").is_object()
        ? core::json_value(info, "provider_expected_fields") : Json::object();
    // A key supplied by the caller wins. Without one, a direct-invoice group gets a key built from
    // its expected fields and URLs, with no mail id, while a Baiwang group keeps an empty key.
    std::string group_key = core::json_string(info, "provider_group_key");
    if (group_key.empty() && !is_baiwang)
        group_key = build_direct_invoice_group_key(family, "", expected, urls);
    Json record {
        { "source_url", source },
        { "pdf_path", "" },
        { "provider_family", family },
        { "download_mode", "" },
        { "wrapper_detected", false },
        { "body_excerpt", "" },
        { "page_title", "" },
        { "timing_ms", Json { { "total_ms", elapsed_ms(started) } } },
        { "status", "provider_recovery_failed" },
        { "reason_code", PROVIDER_ROAD_UNAVAILABLE },
        { "candidate_urls", urls },
        { "resolved_urls", Json::array() },
        { "provider_group_key", group_key },
        { "failure_stage", "provider_recovery" },
        { "expected_fields", expected },
        { "selected_fields", Json::object() },
        { "captured_network", Json::array() },
        { "captured_artifacts", Json::array() },
    };
    // Only direct-invoice records carry these three fields, so a reader of Baiwang records must
    // not count on them.
    if (!is_baiwang) {
        record["resolved_url"] = "";
        record["retention_bucket_suffix"] = "direct_invoice_url";
        record["provider_recovery_message"]
            = "Direct invoice recovery exhausted all restoration paths without a confirmed invoice PDF.";
    }
    return record;
}

}
