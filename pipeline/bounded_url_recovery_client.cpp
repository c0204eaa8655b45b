/*
 * Runs each link recovery in a separate worker process and turns the outcome into JSON records. A
 * call writes a job file into a new folder, runs the worker on it until the deadline, reads the
 * result file back and promotes what it names into the staging folder. The other two public calls
 * go through process_invoice_links_json and only reshape its records. The job folder lives just as
 * long as that call, so promotion has to happen before it returns.
 */
#include "pipeline/bounded_url_recovery_client.h"

#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/unicode.h"
#include "pipeline/url_recovery_job_files.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tallywick::pipeline {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Removes the job folder once the worker's whole tree is gone (the runner returns
// only then); removal errors are ignored.
struct JobDirectory {
    fs::path path;
    // The error_code overload keeps the removal from throwing, which matters because this
    // destructor may run while another exception is unwinding.
    ~JobDirectory()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// An empty root means the system's temporary folder, or /tmp if that cannot be found. A root that
// is given is not created here, so mkdtemp fails and this throws if it does not exist.
fs::path make_job_directory(fs::path const& root)
{
    fs::path base = root;
    if (base.empty()) {
        std::error_code error;
        base = fs::temp_directory_path(error);
        if (error)
            base = "/tmp";
    }
    // mkdtemp creates it exclusively, owner-only.
    std::string pattern = (base / "tallywick-url-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so afterwards the pattern itself is the
    // path of the new folder and can be returned.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw core::Failure("OSError", "", "", "the link recovery job folder could not be made");
    return pattern;
}

// The end of the worker's log for the diagnostic log, since the job folder goes away.
std::string worker_log_tail(fs::path const& log)
{
    constexpr std::uintmax_t TAIL_BYTES = 2048;
    std::error_code error;
    auto size = fs::file_size(log, error);
    if (error || size == 0)
        return "";
    try {
        std::string text = core::read_file(log);
        // Only the last 2048 bytes are kept: a log of 5000 bytes is cut from offset 2952. The cut
        // can land inside a multi-byte character, hence the UTF-8 clean-up after it.
        return core::sanitize_utf8(text.substr(text.size() > TAIL_BYTES ? text.size() - TAIL_BYTES : 0));
    } catch (core::Failure const&) {
        return "";
    }
}

std::int64_t unix_ms_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}

std::vector<std::string> default_url_recovery_worker_command()
{
    std::error_code error;
    // The link is resolved to find the running executable's own folder, whatever the current
    // directory is. The current directory serves only if the link cannot be read.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    fs::path dir = error ? fs::current_path() : self.parent_path();
    return { (dir / "tallywick").string(), "--url-recovery-worker" };
}

Json link_record_to_json(LinkRecoveryRecord const& record)
{
    return Json {
        { "source_url", record.source_url },
        { "resolved_url", record.resolved_url },
        { "pdf_path", record.pdf_path },
        { "provider_family", record.provider_family },
        { "download_mode", record.download_mode },
        { "status", record.status },
        { "reason_code", record.reason_code },
        { "message", record.message },
        { "selected_fields", record.selected_fields },
        { "timing_ms", record.timing_ms },
    };
}

// The inverse of link_record_to_json. The two object fields are copied only when they really are
// objects; otherwise the record keeps its default for them.
LinkRecoveryRecord link_record_from_json(Json const& record)
{
    LinkRecoveryRecord out;
    out.status = core::json_string(record, "status");
    out.pdf_path = core::json_string(record, "pdf_path");
    out.reason_code = core::json_string(record, "reason_code");
    out.message = core::json_string(record, "message");
    out.source_url = core::json_string(record, "source_url");
    out.resolved_url = core::json_string(record, "resolved_url");
    out.download_mode = core::json_string(record, "download_mode");
    out.provider_family = core::json_string(record, "provider_family");
    if (auto const* fields = core::json_member(record, "selected_fields"); fields && fields->is_object())
        out.selected_fields = *fields;
    if (auto const* timing = core::json_member(record, "timing_ms"); timing && timing->is_object())
        out.timing_ms = *timing;
    return out;
}

BoundedUrlRecoveryClient::BoundedUrlRecoveryClient(BoundedUrlRecoveryOptions options)
    : m_options(std::move(options))
{
    // Made absolute once, at construction, so a later change of the current directory does not
    // move where results go.
    m_options.staging_dir = fs::absolute(m_options.staging_dir);
    if (m_options.worker_command.empty())
        m_options.worker_command = default_url_recovery_worker_command();
    if (!m_options.runner)
        m_options.runner = std::make_shared<WorkerProcessRunner>();
}

std::vector<Json> BoundedUrlRecoveryClient::process_invoice_links_json(LinkRecoveryJob const& job)
{
    Json info = job.candidate_info.is_object() ? job.candidate_info : Json::object();
    // Failure records are built from this copy, whose candidate_info is an object even when the
    // caller's was not.
    LinkRecoveryJob failure_job = job;
    failure_job.candidate_info = info;
    std::string family = core::python_strip(core::json_string(info, "provider_family"));
    std::int64_t deadline_ms = url_recovery_deadline_ms(family);
    auto fail = [&](std::string_view reason) {
        return std::vector<Json> { link_record_to_json(url_recovery_worker_failure(failure_job, reason)) };
    };

    // This line and the next stand outside the try block, so their errors reach the caller instead
    // of becoming a failure record.
    fs::create_directories(m_options.staging_dir);
    JobDirectory job_dir { make_job_directory(m_options.temp_root) };
    try {
        RecoveryJobFile file;
        file.text_content = job.text_content;
        file.subject = job.subject;
        file.email_id = job.email_id;
        file.candidate_info = info;
        // The worker's staging folder is the job folder, not the shared one, so unfinished output
        // of a failed or killed run disappears with it.
        file.staging_dir = job_dir.path;
        file.timeout_ms = m_options.timeout_ms;
        file.result_path = job_dir.path / RECOVERY_RESULT_FILE;
        // The worker is told the deadline as a wall-clock moment, while the runner gets the same
        // span as a duration. The moment is fixed before the job file is written and the process
        // started, so with a steady clock it comes no later than the runner's limit.
        file.deadline_unix_ms = unix_ms_now() + deadline_ms;
        fs::path job_path = job_dir.path / RECOVERY_JOB_FILE;
        atomic_write_json(job_path, file.to_json());

        auto command = m_options.worker_command;
        command.push_back(job_path.string());
        fs::path log = job_dir.path / RECOVERY_WORKER_LOG;
        auto run = m_options.runner->run(command, std::chrono::milliseconds(deadline_ms), log);
        // An absent exit code also compares unequal to 0, so a run without one counts as failed
        // and is logged as "unknown" below.
        if (run.timed_out || run.returncode != 0) {
            if (auto tail = worker_log_tail(log); !tail.empty())
                core::log_warning("link recovery worker output (" + job.email_id + "):\n" + tail);
        }
        // The time-out is tested before the exit code, so a run that has both is reported as a
        // passed deadline and not as a worker failure.
        if (run.timed_out) {
            core::log_warning("link recovery worker passed its deadline (" + job.email_id + ")");
            return fail(URL_RECOVERY_DEADLINE_EXCEEDED);
        }
        if (run.returncode != 0) {
            core::log_warning("link recovery worker failed with exit code "
                + (run.returncode ? std::to_string(*run.returncode) : std::string("unknown")) + " (" + job.email_id + ")");
            return fail(URL_RECOVERY_WORKER_FAILED);
        }
        auto records = read_recovery_result(file.result_path);
        // A missing result is a failure in any case. An empty list is one only when the job names
        // a provider family; without a family it means that nothing was found, and the call
        // returns no records.
        if (!records || (records->empty() && !family.empty())) {
            core::log_warning("link recovery worker returned no usable result (" + job.email_id + ")");
            return fail(URL_RECOVERY_WORKER_FAILED);
        }
        if (records->empty())
            return {};
        // The notice is sent at most once per call, however many records carry the reason code.
        if (m_options.notice) {
            bool unavailable = std::any_of(records->begin(), records->end(), [](Json const& record) {
                return core::json_string(record, "reason_code") == "PROVIDER_ROAD_UNAVAILABLE";
            });
            if (unavailable)
                m_options.notice(std::string(PROVIDER_ROAD_UNAVAILABLE_NOTICE));
        }
        // The returned records are complete before job_dir is destroyed, so the files are promoted
        // while the job folder still exists.
        return promote_recovery_result(std::move(*records), job_dir.path, m_options.staging_dir);
    } catch (std::exception const& failure) {
        core::log_warning("link recovery worker failed: " + std::string(failure.what()) + " (" + job.email_id + ")");
        return fail(URL_RECOVERY_WORKER_FAILED);
    }
}

std::vector<LinkRecoveryRecord> BoundedUrlRecoveryClient::process_invoice_links(LinkRecoveryJob const& job)
{
    std::vector<LinkRecoveryRecord> out;
    for (auto const& record : process_invoice_links_json(job))
        out.push_back(link_record_from_json(record));
    return out;
}

// Runs a full recovery of its own, so calling this after process_invoice_links for the same job
// starts a second worker. Records that succeeded without a file path are left out.
std::vector<std::string> BoundedUrlRecoveryClient::downloaded_paths(LinkRecoveryJob const& job)
{
    std::vector<std::string> paths;
    for (auto const& record : process_invoice_links_json(job)) {
        std::string path = core::json_string(record, "pdf_path");
        if (!is_failure_status(core::json_string(record, "status")) && !path.empty())
            paths.push_back(path);
    }
    return paths;
}

UrlRecoveryClientFactory make_bounded_url_recovery_client_factory(BoundedUrlRecoveryOptions options)
{
    // The options are copied into each client, so clients do not share settings, but a runner set
    // in the options is one object shared by all of them.
    return [options = std::move(options)]() -> std::unique_ptr<UrlRecoveryClient> {
        return std::make_unique<BoundedUrlRecoveryClient>(options);
    };
}

}
