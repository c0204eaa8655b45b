/*
 * Sets the deadline for recovering a link and builds the record that stands for a failed recovery.
 * The unavailable client uses that record to answer every job without trying the link, after a log
 * warning and an optional notice. Its factory hands each new client the same notice callback.
 */
#include "pipeline/url_recovery_client.h"

#include "core/logging.h"
#include "core/unicode.h"

namespace tallywick::pipeline {

namespace {

constexpr std::int64_t GENERIC_DEADLINE_MS = 12000;
constexpr std::int64_t PROVIDER_DEADLINE_MS = 30000;

struct DeadlineOverride {
    std::string_view family;
    std::int64_t deadline_ms;
};

constexpr DeadlineOverride DEADLINE_OVERRIDES[] = {
    { "nuonuo_scan_invoice", 60000 },
};

}

std::int64_t url_recovery_deadline_ms(std::string_view provider_family)
{
    // Stripped first, so a family of blanks only counts as none and gets 12000 ms, and padding
    // does not hide an override.
    std::string family = core::python_strip(provider_family);
    if (family.empty())
        return GENERIC_DEADLINE_MS;
    for (auto const& entry : DEADLINE_OVERRIDES) {
        if (entry.family == family)
            return entry.deadline_ms;
    }
    return PROVIDER_DEADLINE_MS;
}

LinkRecoveryRecord url_recovery_worker_failure(LinkRecoveryJob const& job, std::string_view reason_code)
{
    LinkRecoveryRecord record;
    record.source_url = core::json_string(job.candidate_info, "source_url");
    if (record.source_url.empty())
        record.source_url = job.text_content;
    // Nothing was resolved, so the source link stands in for the result.
    record.resolved_url = record.source_url;
    record.provider_family = core::json_string(job.candidate_info, "provider_family");
    record.status = "failed";
    record.reason_code = std::string(reason_code);
    record.message = reason_code == URL_RECOVERY_DEADLINE_EXCEEDED
        ? "URL recovery worker exceeded its deadline."
        : "URL recovery worker failed before returning a usable result.";
    // This is the time allowed, not the time spent: a job without a family records 12000.
    record.timing_ms = core::Json { { "deadline_ms", static_cast<double>(url_recovery_deadline_ms(record.provider_family)) } };
    return record;
}

UnavailableUrlRecoveryClient::UnavailableUrlRecoveryClient(std::function<void(std::string const&)> notice)
    : m_notice(std::move(notice))
{
}

std::vector<LinkRecoveryRecord> UnavailableUrlRecoveryClient::process_invoice_links(LinkRecoveryJob const& job)
{
    // Names the job by its email_id, since the link itself must not be logged in the clear.
    core::log_warning("link recovery is not available in this build; the link stays unrecovered ("
        + std::string(URL_RECOVERY_WORKER_FAILED) + ", " + job.email_id + ")");
    if (m_notice)
        m_notice(std::string(URL_RECOVERY_UNAVAILABLE_NOTICE));
    return { url_recovery_worker_failure(job, URL_RECOVERY_WORKER_FAILED) };
}

UrlRecoveryClientFactory make_unavailable_url_recovery_client_factory(std::function<void(std::string const&)> notice)
{
    return [notice = std::move(notice)]() -> std::unique_ptr<UrlRecoveryClient> {
        // Copied rather than moved, because the factory can be called again and later clients need
        // the notice too.
        return std::make_unique<UnavailableUrlRecoveryClient>(notice);
    };
}

}
