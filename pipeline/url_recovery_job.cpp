#include "pipeline/url_recovery_job.h"

#include "core/atomic_file.h"
#include "pipeline/url_recovery_job_files.h"

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace tallywick::pipeline {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

namespace {

// The watchdog writes this long before the deadline: enough for a small file.
constexpr auto PARTIAL_RESULT_LEAD = 1000ms;

// The records so far and whether the result file is written, shared by the job and
// its watchdog; whoever writes first writes the only result.
struct ResultState {
    std::mutex lock;
    std::condition_variable done_changed;
    std::vector<Json> records;
    bool written { false };
    bool done { false };
};

void limit_file_size()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        rlim_t cap = static_cast<rlim_t>(RECOVERY_WORKER_MAX_FILE_BYTES);
        if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > cap)
            limit.rlim_max = cap;
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
}

}

int run_url_recovery_job(fs::path const& job_path, providers::PdfConverterOptions seams)
{
    auto job = RecoveryJobFile::from_json(core::parse_json(core::read_file(job_path)));
    // Every file this process and its browser write is bounded (the job folder is the
    // caller's temporary space).
    limit_file_size();
    // The browser's temporary files stay inside the job folder, which the caller
    // removes with everything in it.
    fs::path temporary = job.staging_dir / "tmp";
    fs::create_directories(temporary);
    fs::permissions(temporary, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("TMPDIR", temporary.c_str(), 1);

    auto now_unix = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (job.deadline_unix_ms > 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(job.deadline_unix_ms - now_unix);

    auto state = std::make_shared<ResultState>();
    // Declared before the watchdog: on every way out (a failure too) the watchdog is
    // told the job is over before it is joined.
    struct Finish {
        std::shared_ptr<ResultState> state;
        ~Finish()
        {
            {
                std::lock_guard lock(state->lock);
                state->done = true;
            }
            state->done_changed.notify_all();
        }
    };
    std::jthread watchdog;
    Finish finish { state };
    if (deadline) {
        watchdog = std::jthread([state, deadline, result_path = job.result_path] {
            std::unique_lock lock(state->lock);
            if (state->done_changed.wait_until(lock, *deadline - PARTIAL_RESULT_LEAD, [&] { return state->done; }))
                return;
            if (!state->written) {
                state->written = true;
                try {
                    atomic_write_json(result_path, Json { { "result", state->records } });
                } catch (std::exception const&) {
                    ::_exit(1); // no result: the caller reports the worker as failed
                }
            }
            // The job is still running under a browser wait: end here with what is done
            // (the caller sweeps the browser with the rest of this session).
            ::_exit(0);
        });
    }

    providers::PdfConverterOptions options = std::move(seams);
    options.staging_dir = job.staging_dir;
    options.timeout_ms = job.timeout_ms;
    options.deadline = deadline;
    options.on_record = [state](Json const& record) {
        std::lock_guard lock(state->lock);
        state->records.push_back(record);
    };
    std::vector<Json> records;
    {
        providers::PdfConverter converter(std::move(options));
        records = converter.process_invoice_links(job.text_content, job.subject, job.email_id, true, job.candidate_info);
    }
    std::lock_guard lock(state->lock);
    if (!state->written) {
        state->written = true;
        atomic_write_json(job.result_path, Json { { "result", records } });
    }
    return 0;
}

}
