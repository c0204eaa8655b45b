#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The preflight's view of link recovery: one call per link candidate, answered with
// the converter's result records. The bounded worker client (a worker process per
// link under a deadline, bounded_url_recovery_client.h) is the product's; the
// unavailable client here answers every link with the worker-failure record.
namespace tallywick::pipeline {

// One link to recover (metadata mode of the converter's link processing).
struct LinkRecoveryJob {
    std::string text_content; // the link
    std::string subject;      // the mail subject, else "Link_Invoice"
    std::string email_id;     // "url_{sequence}"
    core::Json candidate_info = core::Json::object(); // the candidate's source record
};

// One link recovery result record, as far as the preflight reads it.
struct LinkRecoveryRecord {
    std::string status; // "downloaded", "failed", "skipped", ...
    std::string pdf_path;
    std::string reason_code;
    std::string message;
    std::string source_url;   // log-safe handling is the caller's: never logged in the clear
    std::string resolved_url;
    std::string download_mode;
    std::string provider_family;
    core::Json selected_fields = core::Json::object();
    core::Json timing_ms = core::Json::object();
};

class UrlRecoveryClient {
public:
    virtual ~UrlRecoveryClient() = default;

    // The converter's records in its order. Throws only when the client cannot even
    // prepare the job (its staging or job folder); everything after is a record.
    virtual std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const& job) = 0;
};

// Each call builds a fresh client over the run's staging folder.
using UrlRecoveryClientFactory = std::function<std::unique_ptr<UrlRecoveryClient>()>;

inline constexpr std::string_view URL_RECOVERY_WORKER_FAILED = "URL_RECOVERY_WORKER_FAILED";
inline constexpr std::string_view URL_RECOVERY_DEADLINE_EXCEEDED = "URL_RECOVERY_DEADLINE_EXCEEDED";

// The worker's deadline for a link: 12 s without a provider family, 60 s for
// "nuonuo_scan_invoice", 30 s for every other family.
std::int64_t url_recovery_deadline_ms(std::string_view provider_family);

// The worker-failure record the bounded client makes when its worker fails.
LinkRecoveryRecord url_recovery_worker_failure(LinkRecoveryJob const& job, std::string_view reason_code);

// For callers that must not start workers (tests of the pipeline around it): every
// link is answered with the worker-failure record "URL_RECOVERY_WORKER_FAILED" and a
// warning in the diagnostic log; `notice` (when given) puts a line into the run log.
class UnavailableUrlRecoveryClient final : public UrlRecoveryClient {
public:
    explicit UnavailableUrlRecoveryClient(std::function<void(std::string const&)> notice = {});
    std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const& job) override;

private:
    std::function<void(std::string const&)> m_notice;
};

// The run-log line of the interim client.
inline constexpr std::string_view URL_RECOVERY_UNAVAILABLE_NOTICE
    = "此版本不支持链接文档抓取，该链接未能恢复 [URL_RECOVERY_WORKER_FAILED]";

UrlRecoveryClientFactory make_unavailable_url_recovery_client_factory(
    std::function<void(std::string const&)> notice = {});

}
