/*
 * Runs an audit job on a detached thread and lets another thread wait for its outcome. start()
 * publishes a shared Job; the thread calls the module, writes a record and an index, and hands
 * over the result through finish(). await() waits up to a deadline, drops the job and raises what
 * went wrong. The thread shares ownership of the job and the write lock, so it can finish after
 * the job was dropped. One mutex guards which job is current, another the job's result, and the
 * write lock guards the files.
 */
#include "app/truth_audit.h"

#include "app/diagnostics.h"
#include "core/atomic_file.h"
#include "core/named_thread.h"
#include "core/time_format.h"
#include "net/url_trace_sanitizer.h"
#include "run/run_evidence.h"

#include <condition_variable>
#include <thread>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MODULE_MISSING = "AUDIT_EMAIL_TRUTH_MODULE_MISSING";
constexpr std::string_view MODULE_MISSING_MESSAGE = "真值审计模块不可用，请查看诊断报告。";
constexpr std::string_view EVIDENCE_INVALID = "TRUTH_AUDIT_EVIDENCE_INVALID";
constexpr std::string_view EVIDENCE_INVALID_MESSAGE = "真值审计证据无效，请查看诊断报告。";
constexpr std::string_view AUDIT_FAILED = "TRUTH_AUDIT_FAILED";
constexpr std::string_view AUDIT_FAILED_MESSAGE = "真值审计失败，请查看诊断报告。";
constexpr std::string_view AUDIT_TIMEOUT = "TRUTH_AUDIT_TIMEOUT";
constexpr std::string_view AUDIT_TIMEOUT_MESSAGE = "真值审计收尾超时，请查看诊断报告后重试。";
constexpr std::string_view AUDIT_OK = "TRUTH_AUDIT_OK";

// The module answered something that is no record.
class TruthAuditEvidenceInvalid : public core::Failure {
public:
    // start() recognises this failure by its reason code, not by its type.
    TruthAuditEvidenceInvalid()
        : core::Failure("TruthAuditEvidenceInvalid", std::string(EVIDENCE_INVALID),
            std::string(EVIDENCE_INVALID_MESSAGE), "truth audit module returned no mapping")
    {
    }
};

class TruthAuditOwnThread : public core::Failure {
public:
    TruthAuditOwnThread()
        : core::Failure("TruthAuditOwnThread", "", "", "truth audit cannot join its own thread")
    {
    }
};

// The job whose audit thread this is, if any. A thread identifier can be reused once
// the audit thread has ended, so the thread itself says who it is.
thread_local void const* t_audit_job = nullptr;

// 19 characters is the length of YYYY-MM-DD HH:MM:SS.
std::string seconds_text()
{
    return core::local_log_timestamp().substr(0, 19);
}

// The failure's message goes in only as the first 12 characters of its hash, so equal failures can
// be matched without their text. A record has a status only when the audit was skipped; the index
// says "failed" either way.
core::Json error_record(std::exception_ptr const& failure, std::string_view reason, bool skipped)
{
    auto info = core::describe_exception(failure);
    core::Json record = core::Json::object();
    record["ts"] = seconds_text();
    if (skipped)
        record["status"] = "skipped";
    record["reason"] = std::string(reason);
    record["error_type"] = info.type_name;
    record["error_hash"] = net::stable_hash(info.message).substr(0, 12);
    return record;
}

}

TruthAuditFailure truth_audit_timeout()
{
    return TruthAuditFailure(std::string(AUDIT_TIMEOUT), std::string(AUDIT_TIMEOUT_MESSAGE));
}

TruthAuditFailure truth_audit_evidence_invalid()
{
    return TruthAuditFailure(std::string(EVIDENCE_INVALID), std::string(EVIDENCE_INVALID_MESSAGE));
}

// Shared by the audit thread and the waiter. `ready` turns true once, and `result` may be read
// only after that, under the mutex. `abandoned` does not stop the thread; it tells another waiter
// on the same job that the result no longer counts.
struct TruthAudit::Job {
    std::string run_id;
    TruthAuditPaths paths;
    std::mutex mutex;
    std::condition_variable cv;
    bool ready { false };
    bool abandoned { false };
    TruthAuditResult result;

    // Result and flag change under one lock, so a waiter that sees `ready` also sees the whole
    // result. Notifying after the unlock spares the woken thread a wait for the mutex.
    void finish(TruthAuditResult r)
    {
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
            ready = true;
        }
        cv.notify_all();
    }
};

namespace {

// Writes the record and then the index, reads the index back and says whether both
// hold: this run, this status and reason code, and the artifact just written, inside
// the artifact folder.
bool write_record(std::mutex& write_lock, TruthAuditPaths const& paths, std::string const& run_id,
    fs::path const& artifact, core::Json const& record, std::string const& status, std::string const& reason)
{
    core::Json index = core::Json::object();
    index["schema_version"] = 1;
    index["run_id"] = run_id;
    index["status"] = status;
    index["reason_code"] = reason;
    index["artifact_path"] = artifact.string();
    core::Json read_back;
    {
        // The lock spans both writes and the read-back, so no other holder of it can replace the
        // index in between. The record comes first, so that the index does not name a file still
        // to be written.
        std::lock_guard lock(write_lock);
        fs::create_directories(paths.artifact_dir);
        core::write_json_atomic(artifact, record, 2);
        core::write_json_atomic(paths.index_path, index, 2);
        read_back = core::parse_json(core::read_file(paths.index_path));
    }
    if (!read_back.is_object() || read_back.value("run_id", "") != run_id || read_back.value("status", "") != status
        || read_back.value("reason_code", "") != reason)
        return false;
    fs::path named(read_back.value("artifact_path", ""));
    // With the error code, a path that cannot be examined counts as no regular file instead of
    // throwing.
    std::error_code ec;
    return !named.empty() && fs::is_regular_file(named, ec) && run::is_inside(named, paths.artifact_dir)
        && run::same_path(named, artifact);
}

}

// A null lock gets a private mutex, so write_record can always lock.
TruthAudit::TruthAudit(std::optional<TruthAuditModule> module, std::shared_ptr<std::mutex> write_lock)
    : m_module(std::move(module))
    , m_write_lock(write_lock ? std::move(write_lock) : std::make_shared<std::mutex>())
{
}

bool TruthAudit::has_job() const
{
    std::lock_guard lock(m_mutex);
    return m_job != nullptr;
}

std::optional<std::string> TruthAudit::job_run_id() const
{
    std::lock_guard lock(m_mutex);
    if (!m_job)
        return std::nullopt;
    return m_job->run_id;
}

TruthAudit::SetAside TruthAudit::set_aside()
{
    std::lock_guard lock(m_mutex);
    SetAside saved;
    saved.m_job = std::move(m_job);
    m_job.reset();
    return saved;
}

// An empty saved job leaves no job at all.
void TruthAudit::put_back(SetAside const& saved)
{
    std::lock_guard lock(m_mutex);
    m_job = saved.m_job;
}

void TruthAudit::clear()
{
    std::lock_guard lock(m_mutex);
    m_job.reset();
}

// A start() may have installed a newer job meanwhile; the comparison keeps a late waiter from
// removing it.
void TruthAudit::drop(std::shared_ptr<Job> const& job)
{
    std::lock_guard lock(m_mutex);
    if (m_job == job)
        m_job.reset();
}

void TruthAudit::start(TruthAuditRequest const& request, TruthAuditPaths const& paths)
{
    auto job = std::make_shared<Job>();
    job->run_id = request.run_id;
    job->paths = paths;
    // The thread works on copies of the module, lock and request, and never touches this object.
    auto module = m_module;
    auto write_lock = m_write_lock;
    auto body = [job, module, write_lock, request] {
        // Lets await() notice that it was called from inside the module, on this very thread.
        t_audit_job = job.get();
        TruthAuditResult result;
        result.index_path = job->paths.index_path;
        // Status and reason are set before the write and stay set if it fails. await() looks at
        // `valid` first, so a successful audit whose record could not be stored still ends as
        // invalid evidence.
        auto record = [&](fs::path const& artifact, core::Json const& content, std::string_view status,
                          std::string_view reason, std::string_view message) {
            result.status = std::string(status);
            result.reason_code = std::string(reason);
            result.user_message = std::string(message);
            result.source_path = artifact;
            try {
                result.valid = write_record(*write_lock, job->paths, job->run_id, artifact, content, result.status,
                    result.reason_code);
            } catch (...) {
                // The audit thread's boundary: a record that cannot be written is no evidence.
                result.valid = false;
            }
        };
        // A missing module still leaves an error record and index behind, and the waiter gets a
        // failed result rather than a timeout.
        if (!module) {
            core::Failure missing("ModuleNotFoundError", "", "", "truth audit module is not installed");
            record(job->paths.error_path, error_record(std::make_exception_ptr(missing), MODULE_MISSING, true), "failed",
                MODULE_MISSING, MODULE_MISSING_MESSAGE);
        } else {
            try {
                core::Json table = (*module)(request.email_address, request.auth_code, request.date_from, request.date_to);
                if (!table.is_object())
                    throw TruthAuditEvidenceInvalid();
                record(job->paths.report_path, table, "success", AUDIT_OK, "");
            } catch (...) {
                // The audit thread's boundary: the module's failure becomes the job's result.
                auto failure = std::current_exception();
                // A module that raises a failure with this same reason code is treated like one
                // that returned no object.
                bool invalid = core::describe_exception(failure).reason_code == EVIDENCE_INVALID;
                std::string_view reason = invalid ? EVIDENCE_INVALID : AUDIT_FAILED;
                record(job->paths.error_path, error_record(failure, reason, false), "failed", reason,
                    invalid ? EVIDENCE_INVALID_MESSAGE : AUDIT_FAILED_MESSAGE);
            }
        }
        // Each branch above ends here, so the waiter is woken after success and failure alike.
        job->finish(std::move(result));
        t_audit_job = nullptr;
    };
    {
        // The job is published before its thread starts, so an await() right after start() finds
        // it. A previous job is only released here, not waited for.
        std::lock_guard lock(m_mutex);
        m_job = job;
    }
    try {
        core::start_named_thread(std::string(TRUTH_AUDIT_THREAD_NAME), body).detach();
    } catch (...) {
        // Not swallowed: the job is dropped and the admission learns why.
        {
            std::lock_guard job_lock(job->mutex);
            job->abandoned = true;
        }
        // Without this, await() would find a job that no thread will ever make ready.
        drop(job);
        throw;
    }
}

void TruthAudit::await(std::string_view active_run_id, double bound_seconds)
{
    std::shared_ptr<Job> job;
    {
        // Only the pointer is taken under this lock; holding it through the wait would block
        // has_job(), clear() and start().
        std::lock_guard lock(m_mutex);
        job = m_job;
    }
    if (!job)
        return;
    // The job becomes ready only when this thread returns from the module, so waiting here could
    // end only in a timeout.
    if (t_audit_job == job.get())
        throw TruthAuditOwnThread();
    // Zero, negative and NaN bounds all fail the comparison and become 0.001 seconds.
    double bound = bound_seconds >= MIN_TRUTH_AUDIT_TIMEOUT_SECONDS ? bound_seconds : MIN_TRUTH_AUDIT_TIMEOUT_SECONDS;
    auto deadline = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bound));
    auto expire = [&] {
        {
            std::lock_guard job_lock(job->mutex);
            job->abandoned = true;
        }
        drop(job);
    };
    TruthAuditResult result;
    {
        std::unique_lock job_lock(job->mutex);
        // The predicate covers a job that finished before the wait began, as well as spurious
        // wake-ups.
        if (!job->cv.wait_until(job_lock, deadline, [&] { return job->ready; })) {
            job->abandoned = true;
            // The job's mutex is released before drop() takes m_mutex, so the two are never held
            // together and cannot deadlock.
            job_lock.unlock();
            drop(job);
            throw truth_audit_timeout();
        }
        // A job started for run A and awaited for run B is no evidence for B, even if it
        // succeeded.
        if (job->abandoned || job->run_id != active_run_id) {
            job->abandoned = true;
            job_lock.unlock();
            drop(job);
            throw truth_audit_evidence_invalid();
        }
        result = job->result;
    }
    // wait_until returns true for a ready job even when the deadline has passed, so lateness is
    // checked again here.
    if (std::chrono::steady_clock::now() > deadline) {
        expire();
        throw truth_audit_timeout();
    }
    drop(job);
    // Validity comes before status, because a status whose files did not check out proves nothing.
    if (!result.valid)
        throw truth_audit_evidence_invalid();
    if (result.status != "success")
        throw TruthAuditFailure(result.reason_code.empty() ? std::string(AUDIT_FAILED) : result.reason_code,
            result.user_message.empty() ? std::string(AUDIT_FAILED_MESSAGE) : result.user_message);
}

}
