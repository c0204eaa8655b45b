#pragma once

// The truth audit of a controlled run: a background job started at admission that
// asks the audit module for a record of the mailbox's expected invoices, stores it
// with an index in the run's quarantined monitoring folder, and is awaited by the
// report finalizer.

#include "core/failure.h"
#include "core/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::app {

struct TruthAuditPaths;

inline constexpr std::string_view TRUTH_AUDIT_THREAD_NAME = "TallywickTruthAudit";
inline constexpr double DEFAULT_TRUTH_AUDIT_TIMEOUT_SECONDS = 120.0;
inline constexpr double MIN_TRUTH_AUDIT_TIMEOUT_SECONDS = 0.001;

// A failure of the audit that ends the run failed with its reason code.
class TruthAuditFailure : public core::Failure {
public:
    TruthAuditFailure(std::string reason_code, std::string user_message)
        : core::Failure("TruthAuditFailure", reason_code, std::move(user_message), reason_code)
    {
    }
};
TruthAuditFailure truth_audit_timeout();
TruthAuditFailure truth_audit_evidence_invalid();

// The audit module's entry point (address, auth code, first day, last day) -> record.
using TruthAuditModule = std::function<core::Json(
    std::string_view email_address, std::string_view auth_code, std::string_view date_from, std::string_view date_to)>;

// What the start needs beside the module.
struct TruthAuditRequest {
    std::string run_id;
    std::string email_address;
    std::string auth_code;
    std::string date_from;
    std::string date_to;
};

// What the job found, read by the finalizer once the job is ready.
struct TruthAuditResult {
    bool valid { false };
    std::string status;
    std::string reason_code;
    std::string user_message;
    std::filesystem::path source_path; // the record written
    std::filesystem::path index_path;
};

// One run's audit job at a time. Records are written through `write_lock`, the
// diagnostics lock shared with every other diagnostic file write.
class TruthAudit {
public:
    // An empty module means "not installed".
    TruthAudit(std::optional<TruthAuditModule> module, std::shared_ptr<std::mutex> write_lock);

    // Replaces any job by one for `request` (paths from the run context) and starts
    // its thread. When the thread cannot start the job is dropped and the failure
    // reaches the caller.
    void start(TruthAuditRequest const& request, TruthAuditPaths const& paths);
    // Drops the job without waiting (a run without audit).
    void clear();
    // Waits for the job within the bound and raises its failure, if any; returns at
    // once without a job. `active_run_id` is the run being finalized.
    void await(std::string_view active_run_id, double bound_seconds);
    bool has_job() const;
    // The run whose job is pending, if any.
    std::optional<std::string> job_run_id() const;

private:
    struct Job;

public:
    // A job taken out of the way while an admission runs, so that the admission's own
    // failure handling never waits for (and abandons) another run's job.
    class SetAside {
        friend class TruthAudit;
        std::shared_ptr<Job> m_job;
    };
    // Takes the job away (none is left) and answers it.
    SetAside set_aside();
    // Makes the set-aside job the job again, replacing whatever the failed admission
    // left (its own job must not outlive it).
    void put_back(SetAside const& saved);

private:
    // Clears the job only when it is still this one.
    void drop(std::shared_ptr<Job> const& job);

    std::optional<TruthAuditModule> m_module;
    std::shared_ptr<std::mutex> m_write_lock;
    mutable std::mutex m_mutex;
    std::shared_ptr<Job> m_job;
};

}
