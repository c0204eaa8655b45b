#pragma once

#include "archive/app_archive_adapter.h"
#include "archive/archive_service.h"
#include "archive/archive_stage_reporter.h"
#include "archive/document_acceptance_gate.h"
#include "core/failure.h"
#include "core/json.h"
#include "pipeline/candidate_pipeline.h"
#include "pipeline/candidate_preflight.h"
#include "pipeline/committed_history.h"
#include "pipeline/document_candidate.h"
#include "pipeline/document_reader.h"
#include "pipeline/extraction_outcome.h"
#include "pipeline/extraction_pipeline.h"
#include "pipeline/extraction_progress.h"
#include "pipeline/prepared_input_store.h"
#include "pipeline/remote_candidate_extractor.h"
#include "pipeline/run_reporting.h"
#include "pipeline/bounded_url_recovery_client.h"
#include "pipeline/url_recovery_client.h"
#include "session/document_trace_store.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::session {

// The run could not archive every document: nothing is committed and the output
// folder's state says "failed".
class ProcessingLoopFailure : public core::Failure {
public:
    explicit ProcessingLoopFailure(std::string text)
        : core::Failure("ProcessingLoopFailure", std::string(core::PROCESSING_FAILED),
            std::string(core::PROCESSING_FAILED_MESSAGE), std::move(text))
    {
    }
};

inline constexpr std::string_view PROCESSING_PIPELINE_INCOMPLETE = "PROCESSING_PIPELINE_INCOMPLETE";

// Failures of a strong provider link that are worth one more try after a pause.
inline constexpr std::string_view PROVIDER_RETRY_REASON_CODES[] = {
    "URL_PAGE_TIMEOUT", "URL_DOWNLOAD_FAILED", "URL_RECOVERY_WORKER_FAILED", "URL_RECOVERY_DEADLINE_EXCEEDED",
};

// What the run gives the session to build it (the extract stage action fills it).
struct ProcessingSessionInputs {
    std::vector<core::Json> source_records;
    std::filesystem::path save_path;
    std::string company;      // the run's active company
    std::string custom_rules; // the user's free-text rules
    std::string since_date;   // first day, "YYYY-MM-DD" or empty
    std::string before_date;  // day after the last, or empty
    pipeline::OutputRunInfo run;

    std::shared_ptr<pipeline::CommittedHistory> history;           // required
    std::shared_ptr<archive::ArchiveStageReporter> reporter;        // required
    pipeline::LocalDocumentReader* reader { nullptr };              // required; the run's extractor
    pipeline::RemoteDocumentReaderFactory worker_factory;           // required
    std::function<std::vector<int>()> profile_concurrency;          // the model profiles' ceilings
    pipeline::UrlRecoveryClientFactory recovery_client_factory;     // default: bounded workers over staging_dir
    std::filesystem::path staging_dir;                              // the run's staging folder
    std::vector<std::string> recovery_worker_command;               // empty: the product's worker
    std::shared_ptr<archive::DocumentAcceptanceGate> acceptance;    // default: DocumentAcceptanceService
    archive::ArchiveService::Finalizer pairing_finalizer;           // optional
    std::filesystem::path trace_path;                               // the document trace file
    // Progress, the run log, the stop flag (an atomic read) and the link
    // recovery's notice: pipeline::bind_to_stage_reporter makes them for a run.
    pipeline::PipelineRunReporting reporting;
    // Called once at close: releases the run's extractor and the side store's
    // publication on the application object.
    std::function<void()> on_close;
    double provider_retry_delay_seconds { 20.0 };
};

// Joins the document pipeline to the archive for one run: extracts the file
// candidates in parallel, archives them, resolves the links one by one through the
// pipeline's single-candidate path (skipping those whose invoice is already filed),
// retries strong-provider links once after a pause, archives the rest, finalises, and
// commits the output folder's history only when the run completed. Runs on the
// run's worker thread.
class ProcessingSession {
public:
    explicit ProcessingSession(ProcessingSessionInputs inputs);
    ~ProcessingSession();
    ProcessingSession(ProcessingSession const&) = delete;
    ProcessingSession& operator=(ProcessingSession const&) = delete;

    // Outcomes of the file candidates; link candidates are set aside for archive().
    std::vector<pipeline::ExtractionOutcome> extract();

    // The finalised report. Throws ProcessingLoopFailure when it cannot complete.
    archive::ArchiveReport archive(std::vector<pipeline::ExtractionOutcome> const& outcomes);

    // Only the first call acts; safe whether or not archive ran.
    void close();

    std::vector<pipeline::DocumentCandidate> const& candidates() const { return m_candidates; }
    DocumentTraceStore& trace() { return *m_trace; }
    core::Json const& business_records() const { return *m_business_records; }
    archive::AppArchiveAdapter& adapter() { return *m_adapter; }
    // Published on the application object for the run (and withdrawn by on_close).
    std::shared_ptr<pipeline::PreparedInputStore> side_store() const { return m_side_store; }

private:
    std::vector<pipeline::ExtractionOutcome> recover_links(std::vector<pipeline::DocumentCandidate> const& links,
        std::vector<pipeline::RedundantProviderLink> const& redundant, std::int64_t progress_offset);
    std::vector<pipeline::ExtractionOutcome> retry_links(std::vector<pipeline::DocumentCandidate> const& links);
    pipeline::ProviderLinkPartition partition_against(std::vector<pipeline::DocumentCandidate> const& links,
        std::vector<archive::ArchiveReport> const& reports);
    void record_deferred(pipeline::ExtractionOutcome const& outcome);
    bool wait_provider_retry_delay() const;
    bool stop_requested() const;

    ProcessingSessionInputs m_inputs;
    std::vector<pipeline::DocumentCandidate> m_candidates;
    std::vector<pipeline::DocumentCandidate> m_links;
    std::shared_ptr<core::Json> m_business_records;
    std::shared_ptr<DocumentTraceStore> m_trace;
    std::shared_ptr<pipeline::PreparedInputStore> m_side_store;
    std::unique_ptr<pipeline::CandidatePreflight> m_preflight;
    std::unique_ptr<pipeline::SharedRuntimeRemoteExtractor> m_remote;
    std::unique_ptr<pipeline::ExtractionPipeline> m_pipeline;
    std::unique_ptr<archive::AppArchiveAdapter> m_adapter;
    std::unique_ptr<archive::ArchiveService> m_service;
    bool m_closed { false };
};

// A pipeline outcome that closes a redundant provider link without network work.
pipeline::ExtractionOutcome redundant_link_outcome(pipeline::RedundantProviderLink const& link);

// Whether a failed link outcome earns the one provider retry.
bool is_provider_retryable(pipeline::ExtractionOutcome const& outcome);

}
