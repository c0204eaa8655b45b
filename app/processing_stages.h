#pragma once

#include "archive/stage_reporter_binding.h"
#include "core/json.h"
#include "run/run_request.h"
#include "run/stage_reporter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tallywick::pipeline {
class CommittedHistory;
}

namespace tallywick::app {

// What tests change about a run's document processing: the trust anchor of the
// loopback model service, the pause between the model runtime's retries, and the
// pause before strong-provider links are tried again. The product passes the defaults.
struct ProcessingSeams {
    std::optional<std::filesystem::path> model_ca_file;
    std::function<void(double seconds)> model_retry_sleep;
    std::optional<double> provider_retry_delay_seconds;
    // The link-recovery worker command (the job path is appended); empty: the product's.
    std::vector<std::string> recovery_worker_command;
};

// The committed history of one output folder, opened for a run.
using CommittedHistoryFactory
    = std::function<std::shared_ptr<pipeline::CommittedHistory>(std::filesystem::path const& save_path)>;

// The save folder's history, business records and filed documents, kept in its
// output state folder under the settings directory.
std::shared_ptr<pipeline::CommittedHistory> open_committed_history(std::filesystem::path const& save_path);

struct ProcessingStageInputs {
    std::shared_ptr<run::StageReporter> reporter;
    archive::ArchiveMonitoring monitoring;      // diagnostics writers; may be empty
    core::Json settings = core::Json::object(); // stored settings without secrets: the model settings
    std::string api_key;
    std::filesystem::path trace_path;           // the run's document trace file
    std::filesystem::path staging_dir;          // the run's staging folder (link recoveries land in u/)
    ProcessingSeams seams;
    CommittedHistoryFactory history;            // default: open_committed_history
};

// The extract and archive stages of one run, over one processing session.
//
// extract builds the run's model runtime and invoice extractor (API key, the save
// path as output folder, the stored settings with `glm_api_base`), and the processing
// session over the source records; it keeps the session and answers its extract().
// archive archives the outcomes and turns the model service's refusals into the
// run's typed failures: QuotaExhaustedError when an outcome ran out of quota or the
// quota mark is set (also after an archive that completed: the run must not read as
// complete when documents went unread), else RemoteAuthError when an outcome's key
// was refused. close ends the session (its trace file, the extractor and the runtime).
//
// extract and archive run on the run's worker thread; close on a finalizer thread
// after them.
class ProcessingStages {
public:
    explicit ProcessingStages(ProcessingStageInputs inputs);
    ~ProcessingStages();
    ProcessingStages(ProcessingStages const&) = delete;
    ProcessingStages& operator=(ProcessingStages const&) = delete;

    // `first_day` and `exclusive_end` are the scan's ("YYYY-MM-DD"). One session per
    // run: a second call fails.
    run::StageItems extract(run::StageItems const& source_records, run::RunRequest const& request,
        std::string const& first_day, std::string const& exclusive_end);
    // `detail` of the answer holds the archive::ArchiveReport.
    run::RunArchiveReport archive(run::StageItems const& outcomes);
    // Only the first call acts; nothing when extract never built a session.
    void close();

private:
    struct Session;
    Session* current();

    ProcessingStageInputs m_inputs;
    std::mutex m_mutex;
    std::unique_ptr<Session> m_session;
    bool m_closed { false };
};

}
