/*
 * Carries one run's documents from source records to filed results across two stages that share a
 * single session. The extract stage builds the model runtime, extractor, reader and session in
 * dependency order, stores them together, and returns the outcomes as stage items; the archive
 * stage reads those items back and hands them to the same session. The mutex guards only the
 * stored session and the closed flag, not the long work, so callers must let both stages finish
 * before closing. Closing is final: later stage calls fail with a typed error.
 */
#include "app/processing_stages.h"

#include "app/app_directories.h"
#include "app/source_labels.h"
#include "app/stage_failures.h"
#include "core/failure.h"
#include "core/logging.h"
#include "extract/default_local_probe.h"
#include "extract/glm_runtime.h"
#include "extract/invoice_extractor.h"
#include "pipeline/committed_history.h"
#include "pipeline/extraction_outcome.h"
#include "pipeline/invoice_extractor_readers.h"
#include "pipeline/output_state_store.h"
#include "pipeline/run_reporting.h"
#include "session/processing_session.h"

#include <algorithm>

namespace tallywick::app {

namespace fs = std::filesystem;
using core::Json;
using pipeline::ExtractionOutcome;
using pipeline::OutcomeStatus;

namespace {

// The archive stage ran without the session that extract builds.
class ProcessingSessionMissing : public core::Failure {
public:
    ProcessingSessionMissing()
        : core::Failure("ProcessingSessionMissing", "", "", "the archive stage needs the run's processing session")
    {
    }
};

class ProcessingSessionExists : public core::Failure {
public:
    ProcessingSessionExists()
        : core::Failure("ProcessingSessionExists", "", "", "the run already has a processing session")
    {
    }
};

bool any_with_status(std::vector<ExtractionOutcome> const& outcomes, OutcomeStatus status)
{
    // False for an empty list, so a run without outcomes never counts as refused by the service.
    return std::any_of(outcomes.begin(), outcomes.end(),
        [status](ExtractionOutcome const& outcome) { return outcome.status() == status; });
}

// The extractor's progress lines go to the diagnostic log, never to standard output
// of a windowed program.
void extractor_print(std::string const& line)
{
    core::log_info(line);
}

}

std::shared_ptr<pipeline::CommittedHistory> open_committed_history(fs::path const& save_path)
{
    return pipeline::open_committed_history(output_state_directory(save_path.string()), save_path);
}

// Destroyed in reverse: the session (which closes the extractor through on_close)
// before the reader and the extractor it points at.
struct ProcessingStages::Session {
    std::shared_ptr<extract::GlmRuntime> runtime;
    std::unique_ptr<extract::InvoiceExtractor> extractor;
    std::unique_ptr<pipeline::InvoiceExtractorLocalReader> reader;
    std::unique_ptr<session::ProcessingSession> session;
};

ProcessingStages::ProcessingStages(ProcessingStageInputs inputs)
    : m_inputs(std::move(inputs))
{
    // Checked here because both stages dereference the reporter without testing it again.
    if (!m_inputs.reporter)
        throw core::InvalidArgument("the processing stages need the run's stage reporter");
    if (!m_inputs.history)
        m_inputs.history = open_committed_history;
}

ProcessingStages::~ProcessingStages()
{
    // When the finalizer has already called close, this call returns at once; it matters for runs
    // dropped before that.
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the pipeline-close finalizer sees close's
        // failures when it runs.
        core::log_warning("Processing stages failed to close while they were destroyed");
    }
}

// The pointer is borrowed and used after the lock is released. It stays valid because close ends
// the session without freeing it; the object itself lives until ProcessingStages is destroyed.
ProcessingStages::Session* ProcessingStages::current()
{
    std::lock_guard lock(m_mutex);
    return m_closed ? nullptr : m_session.get();
}

run::StageItems ProcessingStages::extract(run::StageItems const& source_records, run::RunRequest const& request,
    std::string const& first_day, std::string const& exclusive_end)
{
    {
        // The check comes before anything is built, so a refused call creates no second runtime or
        // extractor. The lock is released for the construction that follows, which relies on
        // extract being called from one thread.
        std::lock_guard lock(m_mutex);
        if (m_session || m_closed)
            throw ProcessingSessionExists();
    }
    auto const& seams = m_inputs.seams;
    fs::path save_path = request.save_path;
    auto built = std::make_unique<Session>();

    extract::GlmRuntime::Options runtime_options;
    runtime_options.settings = m_inputs.settings;
    runtime_options.ca_file = seams.model_ca_file;
    // An empty function here would replace the sleep already set in the options, so it is assigned
    // only when a seam supplies one.
    if (seams.model_retry_sleep)
        runtime_options.sleep = seams.model_retry_sleep;
    // One runtime serves the main extractor, the worker factory and the concurrency profile, hence
    // the shared pointer. Only the main extractor is told to close it, so the workers must not
    // outlive that close.
    built->runtime = std::make_shared<extract::GlmRuntime>(m_inputs.api_key, std::move(runtime_options));

    std::string company = m_inputs.reporter->active_company();
    extract::InvoiceExtractor::Options extractor_options;
    extractor_options.output_dir = save_path;
    extractor_options.runtime = built->runtime;
    extractor_options.close_runtime = true; // the run's extractor owns the shared runtime
    extractor_options.local_probe = extract::default_local_probe();
    extractor_options.company_name = company;
    extractor_options.print = extractor_print;
    built->extractor = std::make_unique<extract::InvoiceExtractor>(m_inputs.api_key, std::move(extractor_options));
    // The reader holds a reference into the extractor, so the extractor must exist first and stay
    // at the same address. Moving the unique_ptr or the Session around it does not move the
    // extractor itself.
    built->reader = std::make_unique<pipeline::InvoiceExtractorLocalReader>(*built->extractor);

    session::ProcessingSessionInputs inputs;
    inputs.source_records = run::from_stage_items<Json>(source_records);
    inputs.save_path = save_path;
    inputs.company = company;
    inputs.custom_rules = request.rules_text;
    inputs.since_date = first_day;
    inputs.before_date = exclusive_end;
    inputs.run = { request.run_id, request.save_path, request.date_from, request.date_to };
    // The constructor guarantees a callable factory. It runs once per extract, with the same save
    // path that the session and the extractor receive.
    inputs.history = m_inputs.history(save_path);
    inputs.reporter = archive::bind_to_stage_reporter(m_inputs.reporter, m_inputs.monitoring);
    inputs.reader = built->reader.get();
    inputs.worker_factory
        = pipeline::shared_runtime_worker_factory(m_inputs.api_key, save_path, built->runtime, extractor_print);
    inputs.profile_concurrency = pipeline::runtime_profile_concurrency(built->runtime);
    inputs.trace_path = m_inputs.trace_path;
    inputs.staging_dir = m_inputs.staging_dir;
    inputs.recovery_worker_command = seams.recovery_worker_command;
    inputs.reporting = pipeline::bind_to_stage_reporter(m_inputs.reporter, url_candidate_label);
    // A borrowed pointer is enough: the session that holds this callback sits in the same Session
    // as the extractor and is destroyed before it.
    inputs.on_close = [extractor = built->extractor.get()] { extractor->close(); };
    if (seams.provider_retry_delay_seconds)
        inputs.provider_retry_delay_seconds = *seams.provider_retry_delay_seconds;
    built->session = std::make_unique<session::ProcessingSession>(std::move(inputs));

    // Taken before the move below, which empties `built`. The object stays where it is, so the
    // pointer remains good once m_session owns it.
    Session* session = built.get();
    {
        // Stored only when fully built. If any constructor above throws, m_session stays empty,
        // the local `built` releases the parts, and close finds no session to end.
        std::lock_guard lock(m_mutex);
        m_session = std::move(built);
    }
    // Runs after the session is stored, so when extraction throws, close can still end the session
    // and the extractor behind it.
    return run::to_stage_items(session->session->extract());
}

run::RunArchiveReport ProcessingStages::archive(run::StageItems const& items)
{
    Session* session = current();
    if (!session)
        throw ProcessingSessionMissing();
    auto outcomes = run::from_stage_items<ExtractionOutcome>(items);
    auto& reporter = *m_inputs.reporter;

    archive::ArchiveReport report;
    try {
        report = session->session->archive(outcomes);
        // Filing moves documents, so the invoices the reporter already shows must be pointed at
        // their new paths. The moves come from the session's trace, which is why the failure path
        // can apply them too.
        reporter.repoint_processed_invoices(session->session->trace().archive_target_moves());
    } catch (session::ProcessingLoopFailure const&) {
        // Pairs renamed before a later step failed keep their new names.
        reporter.repoint_processed_invoices(session->session->trace().archive_target_moves());
        // Quota is tested before the refused key, so a run with both kinds of outcome reports
        // quota. The reporter's mark is also asked because quota can run out without an outcome
        // carrying that status. When neither cause applies, the original failure is rethrown
        // unchanged.
        if (any_with_status(outcomes, OutcomeStatus::QuotaExhausted) || reporter.quota_exhausted())
            throw QuotaExhaustedError("model service quota exhausted during extraction");
        if (any_with_status(outcomes, OutcomeStatus::AuthFailed))
            throw RemoteAuthError("model service refused the API key during extraction");
        throw;
    }
    // Everything readable was filed, but documents that needed the service were not
    // read: the run must not end as complete.
    if (reporter.quota_exhausted())
        throw QuotaExhaustedError("model service quota exhausted: " + reporter.quota_message());
    reporter.flush();
    run::RunArchiveReport out;
    // Both values are read before the report is moved into `detail`. The report is stored there by
    // value, the first form the evidence writer looks for.
    out.can_complete = report.can_complete();
    out.archived_count = report.archived_count;
    out.detail = std::move(report);
    return out;
}

void ProcessingStages::close()
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    // Set before the session is closed, so if that close throws, a later call or the destructor
    // does not attempt it a second time.
    m_closed = true;
    if (m_session && m_session->session)
        m_session->session->close();
}

}
