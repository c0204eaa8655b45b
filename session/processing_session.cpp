/*
 * Drives one run from collected candidates to committed history. The constructor wires preflight,
 * remote extractor, archive adapter and pipeline around shared stores; extract() runs the files
 * and sets the links aside, so it must come before archive(). archive() files those outcomes
 * first, then recovers the links not already covered by a filed document, retries some failures
 * once, and finalises the merged reports. History is committed when the merged report can
 * complete; otherwise the run is marked failed and an exception is thrown. close() clears the
 * prepared inputs and flushes the trace.
 */
#include "session/processing_session.h"

#include "core/logging.h"
#include "session/archive_pairing.h"
#include "pipeline/candidate_pipeline.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace tallywick::session {

namespace {

using core::Json;
using pipeline::DocumentCandidate;
using pipeline::ExtractionOutcome;
using pipeline::OutcomeStatus;

// Anything but an object yields no keys.
std::vector<std::string> record_keys(Json const& records)
{
    std::vector<std::string> keys;
    if (records.is_object()) {
        for (auto const& [key, value] : records.items())
            keys.push_back(key);
    }
    return keys;
}

void sort_by_sequence(std::vector<ExtractionOutcome>& outcomes)
{
    std::stable_sort(outcomes.begin(), outcomes.end(),
        [](ExtractionOutcome const& a, ExtractionOutcome const& b) { return a.sequence() < b.sequence(); });
}

// One step of the deferred recovery: a failure of the step becomes the candidate's
// own outcome and never reaches the other links.
template<typename Step>
ExtractionOutcome guarded_step(DocumentCandidate const& candidate, Step const& step)
{
    try {
        return step();
    } catch (...) {
        // The scheduler's per-candidate boundary: every failure is this link's outcome.
        return pipeline::apply_link_terminal_rule(pipeline::outcome_for_failure(candidate, std::current_exception()));
    }
}

}

// Builds the outcome of a link that needs no recovery. Without an artifact path of its own, the
// link's source path stands in.
ExtractionOutcome redundant_link_outcome(pipeline::RedundantProviderLink const& link)
{
    ExtractionOutcome::Values values { link.candidate };
    values.status = pipeline::parse_outcome_status(link.status);
    values.reason_code = link.reason_code;
    values.message = link.message;
    values.artifact_path = link.artifact_path.empty() ? link.candidate.source_path() : link.artifact_path;
    return ExtractionOutcome(std::move(values));
}

// All three conditions must hold: a file candidate with a retry reason code, or a link without a
// provider family, is not retried.
bool is_provider_retryable(ExtractionOutcome const& outcome)
{
    auto const& reason = outcome.reason_code();
    bool retry_reason = std::find(std::begin(PROVIDER_RETRY_REASON_CODES), std::end(PROVIDER_RETRY_REASON_CODES), reason)
        != std::end(PROVIDER_RETRY_REASON_CODES);
    return retry_reason && outcome.candidate().is_link() && pipeline::has_provider_family(outcome.candidate());
}

ProcessingSession::ProcessingSession(ProcessingSessionInputs inputs)
    : m_inputs(std::move(inputs))
{
    // Checked before mark_running() below, so a session with incomplete inputs leaves no running
    // mark in the history.
    if (!m_inputs.history || !m_inputs.reporter || m_inputs.reader == nullptr || !m_inputs.worker_factory)
        throw core::InvalidArgument("ProcessingSession requires a history, a reporter, a reader and a worker factory");
    // With a delay of 0 the deadline has already passed when the wait starts, so the retry follows
    // at once.
    if (m_inputs.provider_retry_delay_seconds < 0)
        m_inputs.provider_retry_delay_seconds = 0;
    if (!m_inputs.recovery_client_factory)
        m_inputs.recovery_client_factory
            = pipeline::make_unavailable_url_recovery_client_factory(m_inputs.reporting.recovery_notice);

    m_candidates = pipeline::CandidatePipeline("").collect(m_inputs.source_records);

    // The business records of earlier runs come from the output folder's committed
    // state, which is where a completed run writes them.
    m_business_records = std::make_shared<Json>(m_inputs.history->load_business_records());
    // Shared with the adapter, and the same object archive() commits at the end. The empty object
    // gives later code an object to work on even when the loaded state was something else.
    if (!m_business_records->is_object())
        *m_business_records = Json::object();
    auto committed = m_inputs.history->load_committed_history();

    m_side_store = std::make_shared<pipeline::PreparedInputStore>();
    m_trace = std::make_shared<DocumentTraceStore>(m_inputs.trace_path);
    // Starting the records here gives the trace the order of the candidates. The link flag makes
    // flush() send a link's record through the URL sanitizer.
    for (auto const& candidate : m_candidates) {
        m_trace->start_document(candidate.source_filename(), candidate.source_path(),
            candidate.identity().document_id, candidate.is_link());
    }
    m_inputs.history->mark_running(m_inputs.run);

    pipeline::CandidatePreflight::Dependencies preflight;
    preflight.reader = m_inputs.reader;
    // Preflight and the remote extractor use one side store, through which prepared inputs can
    // pass between them; close() empties it.
    preflight.side_store = m_side_store;
    preflight.recovery_client_factory = m_inputs.recovery_client_factory;
    preflight.run_log = m_inputs.reporting.run_log;
    preflight.company_name = m_inputs.company;
    m_preflight = std::make_unique<pipeline::CandidatePreflight>(std::move(preflight), std::move(committed));

    pipeline::SharedRuntimeRemoteExtractor::Options remote;
    remote.side_store = m_side_store;
    remote.worker_factory = m_inputs.worker_factory;
    remote.custom_rules = m_inputs.custom_rules;
    remote.since_date = m_inputs.since_date;
    remote.before_date = m_inputs.before_date;
    remote.profile_concurrency = m_inputs.profile_concurrency;
    m_remote = std::make_unique<pipeline::SharedRuntimeRemoteExtractor>(std::move(remote));

    archive::AppArchiveAdapter::Options adapter;
    adapter.save_path = m_inputs.save_path;
    adapter.company = m_inputs.company;
    adapter.business_records = m_business_records;
    adapter.trace = m_trace;
    adapter.reporter = m_inputs.reporter;
    adapter.acceptance = m_inputs.acceptance;
    adapter.pairing_finalizer = m_inputs.pairing_finalizer;
    // These callbacks hold their own copies of history and run, so they do not reach back into the
    // session.
    adapter.on_filing = [history = m_inputs.history, run = m_inputs.run](pipeline::FilingIntent const& intent) {
        history->record_filing_intent(run, intent);
    };
    adapter.on_filed = [history = m_inputs.history, run = m_inputs.run](pipeline::FiledDocument const& filed) {
        history->record_filed(run, filed);
    };
    // Given the same trace as the adapter, so a file renamed by pairing is found under its new
    // path in the one index.
    adapter.reconcile_pairs = make_archive_pair_reconciler(m_trace, m_inputs.reporter);
    m_adapter = std::make_unique<archive::AppArchiveAdapter>(std::move(adapter));
    auto reporter = m_inputs.reporter;
    // The key list is a snapshot of the business records as loaded, taken before this run files
    // anything.
    m_service = std::make_unique<archive::ArchiveService>(
        m_adapter->service_options(record_keys(*m_business_records), [reporter](archive::ArchiveEvent const& event) {
            reporter->stage_event("archive_service", "artifact", Json { { "document_id", event.document_id },
                { "sequence", event.sequence }, { "status", event.status }, { "archive_path", event.archive_path } });
        }));

    pipeline::ExtractionPipeline::Options options;
    options.max_workers = 2;
    // This callback borrows m_remote as a raw pointer and the next one captures this, so the
    // pipeline must not be used after the session or its extractor is gone.
    options.verified_ceiling = [remote = m_remote.get()] { return remote->verified_ceiling(); };
    options.stop_requested = [this] { return stop_requested(); };
    // The monitoring harness follows the pipeline by these stage events.
    options.progress_callback = [progress = m_inputs.reporting.progress, reporter](
                                    std::int64_t completed, std::int64_t total, int percent) {
        if (progress)
            progress(completed, total, percent);
        reporter->stage_event("extraction_pipeline", "progress",
            Json { { "completed", completed }, { "total", total }, { "percent", percent } });
    };
    options.trace_sink = [reporter](Json const& event) { reporter->stage_event("extraction_pipeline", "trace", event); };
    m_pipeline = std::make_unique<pipeline::ExtractionPipeline>(*m_preflight, *m_remote, std::move(options));
}

ProcessingSession::~ProcessingSession()
{
    try {
        close();
    } catch (...) {
        // A destructor must not throw; the pipeline-close finalizer calls close()
        // itself and sees its failures there.
        core::log_warning("Processing session close failed while it was destroyed");
    }
}

// Without a callback the run counts as not stopped.
bool ProcessingSession::stop_requested() const
{
    return m_inputs.reporting.stop_requested && m_inputs.reporting.stop_requested();
}

std::vector<ExtractionOutcome> ProcessingSession::extract()
{
    std::vector<DocumentCandidate> files;
    // Cleared first so that a repeated call does not list the links twice.
    m_links.clear();
    for (auto const& candidate : m_candidates)
        (candidate.is_link() ? m_links : files).push_back(candidate);
    // The total counts links as well as files. With 8 files and 2 links, the files end at 8 of 10
    // and recover_links() carries on from there.
    return m_pipeline->extract(files, 0, static_cast<std::int64_t>(m_candidates.size()));
}

// Judges links against the documents in the reports so far. archive() calls it again as reports
// grow, since a link pending in one round may be redundant in the next.
pipeline::ProviderLinkPartition ProcessingSession::partition_against(std::vector<DocumentCandidate> const& links,
    std::vector<archive::ArchiveReport> const& reports)
{
    std::vector<pipeline::ArchivedDocumentFacts> archived;
    std::unordered_map<std::string, Json> canonical;
    for (auto const& report : reports) {
        for (auto const& item : report.outcomes) {
            auto const& outcome = item.outcome;
            archived.push_back({ outcome.document_id(), outcome.candidate().identity().source_message_uid,
                std::string(outcome.status_text()), item.duplicate, item.archive_path });
            Json fields = m_trace->normalized_fields(outcome.document_id());
            // Documents without normalised fields still count as archived; they just have no entry
            // in canonical.
            if (fields.is_object())
                canonical.emplace(outcome.document_id(), std::move(fields));
        }
    }
    return pipeline::partition_redundant_provider_candidates(links, archived, canonical);
}

// Writes the outcome to the trace record, replacing an earlier result for the same link, and sends
// it under the same stage event names as the pipeline's trace sink, so a follower sees links and
// files in one stream.
void ProcessingSession::record_deferred(ExtractionOutcome const& outcome)
{
    Json event = outcome.trace_event();
    m_trace->set_fields(outcome.document_id(), Json { { "extraction_result", event } });
    m_inputs.reporter->stage_event("extraction_pipeline", "trace", event);
}

std::vector<ExtractionOutcome> ProcessingSession::recover_links(std::vector<DocumentCandidate> const& pending,
    std::vector<pipeline::RedundantProviderLink> const& redundant, std::int64_t progress_offset)
{
    // UNFINISHED on purpose: the deferred recovery scheduler (parallel groups, strong
    // provider limits) arrives later; until then the links run one by one through
    // the pipeline's single-candidate path on this thread.
    struct Step {
        // Points into the caller's vectors, which outlive the steps.
        DocumentCandidate const* candidate;
        std::optional<ExtractionOutcome> redundant;
    };
    std::vector<Step> steps;
    for (auto const& link : redundant)
        steps.push_back({ &link.candidate, redundant_link_outcome(link) });
    for (auto const& candidate : pending)
        steps.push_back({ &candidate, std::nullopt });
    // Redundant and pending links are merged by sequence, so outcomes and progress follow the
    // order of the candidates and not two separate blocks.
    std::stable_sort(steps.begin(), steps.end(),
        [](Step const& a, Step const& b) { return a.candidate->sequence() < b.candidate->sequence(); });

    // Keeps completed from passing total. With 10 candidates, an offset of 9 and 3 steps, the
    // total becomes 12 and the last step reports 12 of 12.
    std::int64_t total = std::max<std::int64_t>(static_cast<std::int64_t>(m_candidates.size()),
        progress_offset + static_cast<std::int64_t>(steps.size()));
    std::vector<ExtractionOutcome> outcomes;
    std::int64_t completed = progress_offset;
    for (auto const& step : steps) {
        // A redundant link already has its outcome and skips the pipeline; only pending ones are
        // resolved.
        outcomes.push_back(step.redundant ? *step.redundant
                                          : guarded_step(*step.candidate, [&] { return m_pipeline->resolve_one(*step.candidate); }));
        record_deferred(outcomes.back());
        ++completed;
        if (m_inputs.reporting.progress) {
            try {
                m_inputs.reporting.progress(completed, total, pipeline::progress_percent(completed, total));
            } catch (...) {
                // Progress is the user's view only.
            }
        }
    }
    return outcomes;
}

std::vector<ExtractionOutcome> ProcessingSession::retry_links(std::vector<DocumentCandidate> const& links)
{
    std::vector<ExtractionOutcome> outcomes;
    for (auto const& candidate : links) {
        outcomes.push_back(guarded_step(candidate, [&] {
            auto retried = m_pipeline->retry_current_run_failures({ candidate });
            // Thrown inside guarded_step(), so a wrong count becomes this link's outcome and the
            // loop goes on with the next link.
            if (retried.size() != 1)
                throw pipeline::ExtractionPipelineError("deferred retry did not return exactly one outcome");
            return retried.front();
        }));
        record_deferred(outcomes.back());
    }
    return outcomes;
}

bool ProcessingSession::wait_provider_retry_delay() const
{
    using namespace std::chrono;
    auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(m_inputs.provider_retry_delay_seconds));
    while (true) {
        if (stop_requested())
            return false;
        auto now = steady_clock::now();
        if (now >= deadline)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(250)));
    }
}

archive::ArchiveReport ProcessingSession::archive(std::vector<ExtractionOutcome> const& outcomes)
{
    auto const& root = m_inputs.save_path;
    std::vector<archive::ArchiveReport> reports;
    // Files go first because their report is what the links are compared with.
    reports.push_back(m_service->archive(outcomes, root, false));

    if (!m_links.empty()) {
        auto partition = partition_against(m_links, reports);
        auto deferred = recover_links(partition.pending, partition.skipped, static_cast<std::int64_t>(outcomes.size()));

        std::vector<ExtractionOutcome> settled;
        std::vector<DocumentCandidate> failed_links;
        std::map<std::string, ExtractionOutcome> failures; // by document id
        for (auto const& outcome : deferred) {
            // Unresolved links are held back from the archive service here, because a retry or a
            // newly filed document may still settle them.
            if (outcome.status() == OutcomeStatus::Unresolved) {
                failed_links.push_back(outcome.candidate());
                failures.emplace(outcome.document_id(), outcome);
            } else {
                settled.push_back(outcome);
            }
        }
        sort_by_sequence(settled);
        reports.push_back(m_service->archive(settled, root, false));

        std::vector<ExtractionOutcome> remaining;
        // Compares failed links once more with everything reported so far. A link now covered by a
        // filed document gets a redundant outcome in place of its failure and joins remaining; the
        // others come back with their failure unchanged.
        auto close_redundant = [&](std::vector<DocumentCandidate> const& links,
                                   std::map<std::string, ExtractionOutcome> const& by_id) {
            auto again = partition_against(links, reports);
            for (auto const& link : again.skipped) {
                auto outcome = redundant_link_outcome(link);
                record_deferred(outcome);
                remaining.push_back(outcome);
            }
            std::vector<ExtractionOutcome> still;
            for (auto const& candidate : again.pending)
                still.push_back(by_id.at(candidate.identity().document_id));
            return still;
        };
        auto still_failed = close_redundant(failed_links, failures);

        std::vector<ExtractionOutcome> retryable;
        // Failures that a retry cannot be expected to change go straight to remaining.
        for (auto& outcome : still_failed)
            (is_provider_retryable(outcome) ? retryable : remaining).push_back(outcome);

        if (!retryable.empty()) {
            // There is one pause and one retry round for the whole group, not one per link.
            if (wait_provider_retry_delay()) {
                std::vector<DocumentCandidate> retry_candidates;
                for (auto const& outcome : retryable)
                    retry_candidates.push_back(outcome.candidate());
                auto retried = retry_links(retry_candidates);
                std::vector<ExtractionOutcome> recovered;
                std::vector<DocumentCandidate> unresolved_again;
                std::map<std::string, ExtractionOutcome> unresolved_by_id;
                for (auto const& outcome : retried) {
                    if (outcome.status() == OutcomeStatus::Unresolved) {
                        unresolved_again.push_back(outcome.candidate());
                        unresolved_by_id.emplace(outcome.document_id(), outcome);
                    } else {
                        recovered.push_back(outcome);
                    }
                }
                sort_by_sequence(recovered);
                reports.push_back(m_service->archive(recovered, root, false));
                // The retry may have filed documents that cover the links still failing, so these
                // are compared again before they are given up.
                for (auto& outcome : close_redundant(unresolved_again, unresolved_by_id))
                    remaining.push_back(outcome);
            } else {
                // Stopped during the pause: the links stay failed as they were.
                remaining.insert(remaining.end(), retryable.begin(), retryable.end());
            }
        }
        // What is left are redundant links and final failures. A link thus reaches the service as
        // settled, recovered or remaining, and not first as a failure and later as a success.
        sort_by_sequence(remaining);
        reports.push_back(m_service->archive(remaining, root, false));
    }

    // Finalised once over the merged reports, so completion is judged for files and links
    // together.
    auto report = m_service->finalize(archive::merge_archive_reports(reports), root);
    if (!report.can_complete()) {
        // The failed mark is set before the throw, and the commit below is skipped, so neither
        // history keys nor business records of this run are committed.
        m_inputs.history->mark_failed(m_inputs.run, pipeline::PROCESSING_PIPELINE_INCOMPLETE_REASON);
        throw ProcessingLoopFailure(std::string(PROCESSING_PIPELINE_INCOMPLETE));
    }
    std::vector<ExtractionOutcome> finals;
    for (auto const& item : report.outcomes) {
        // Duplicates do not count towards the history keys to commit, but they stay in the report
        // that is returned.
        if (!item.duplicate)
            finals.push_back(item.outcome);
    }
    m_inputs.history->commit(m_inputs.run,
        pipeline::committable_history_keys(m_preflight->working_history_keys(), finals), *m_business_records);
    return report;
}

void ProcessingSession::close()
{
    if (m_closed)
        return;
    // Set before the work starts, so if a step below throws, the destructor's call returns at once
    // and does not repeat it.
    m_closed = true;
    if (m_side_store)
        m_side_store->clear();
    if (m_trace) {
        // The trace is diagnostic, so a failed write is logged and on_close still runs.
        try {
            m_trace->flush();
        } catch (core::Failure const& failure) {
            core::log_warning("Document trace flush failed: " + failure.text());
        } catch (fs::filesystem_error const& error) {
            core::log_warning(std::string("Document trace flush failed: ") + error.what());
        }
    }
    if (m_inputs.on_close) {
        // Moved out before the call, so the session no longer holds the callback, and whatever it
        // captured is released when this block ends.
        auto on_close = std::move(m_inputs.on_close);
        on_close();
    }
}

}
