#pragma once

#include "pipeline/url_recovery_client.h"
#include "pipeline/worker_process_runner.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Link recovery in a worker process per call, under a hard deadline: the job goes to
// a fresh owner-only job folder, the worker runs the converter there, and what it
// returns is checked and promoted into <staging>/u before the job folder (and every
// process of the worker) is gone.
namespace tallywick::pipeline {

// The product's worker: the "tallywick" program beside this executable, started with
// "--url-recovery-worker"; the job file's path is appended per call.
std::vector<std::string> default_url_recovery_worker_command();

struct BoundedUrlRecoveryOptions {
    std::filesystem::path staging_dir { "staging" }; // made absolute
    std::vector<std::string> worker_command;         // empty: the product's worker
    std::shared_ptr<WorkerProcessRunner> runner;     // empty: a WorkerProcessRunner
    std::int64_t timeout_ms { 30000 };               // the worker converter's base time-out
    std::filesystem::path temp_root;                 // job folders; empty: the system's
    // A run-log line for a link this build cannot recover (its platform's road is
    // not built yet), so the user sees why it stays unresolved.
    std::function<void(std::string const&)> notice;
};

inline constexpr std::string_view PROVIDER_ROAD_UNAVAILABLE_NOTICE
    = "此版本尚不支持该发票平台的链接恢复，该链接未能恢复 [PROVIDER_ROAD_UNAVAILABLE]";

class BoundedUrlRecoveryClient final : public UrlRecoveryClient {
public:
    explicit BoundedUrlRecoveryClient(BoundedUrlRecoveryOptions options = {});

    // Throws only when the staging or job folder cannot be made; every failure after
    // is one worker-failure record.
    std::vector<LinkRecoveryRecord> process_invoice_links(LinkRecoveryJob const& job) override;

    // The same in the converter's two modes: records as JSON, or the paths of the
    // successful records.
    std::vector<core::Json> process_invoice_links_json(LinkRecoveryJob const& job);
    std::vector<std::string> downloaded_paths(LinkRecoveryJob const& job);

private:
    BoundedUrlRecoveryOptions m_options;
};

core::Json link_record_to_json(LinkRecoveryRecord const& record);
LinkRecoveryRecord link_record_from_json(core::Json const& record);

UrlRecoveryClientFactory make_bounded_url_recovery_client_factory(BoundedUrlRecoveryOptions options);

}
