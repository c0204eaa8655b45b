#pragma once

#include "core/failure.h"
#include "run/evidence_capture_dispatcher.h"
#include "run/run_evidence_writer.h"
#include "run/run_finalization_context.h"
#include "run/run_lifecycle.h"
#include "run/run_request.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tallywick::run {

// A bounded finalizer step did not finish in time: "FINALIZER_{NAME}_TIMEOUT".
class FinalizerTimeoutError : public core::Failure {
public:
    explicit FinalizerTimeoutError(std::string_view name);
};

// A bounded finalizer step failed: "FINALIZER_{NAME}_FAILED", text
// "{reason code}:{failure type name}:{fingerprint}".
class FinalizerCallbackError : public core::Failure {
public:
    FinalizerCallbackError(std::string_view name, std::exception_ptr const& failure);
};

inline constexpr double DEFAULT_FINALIZER_BOUND_SECONDS = 120.0;
inline constexpr double MIN_FINALIZER_BOUND_SECONDS = 0.001;

using ReportAction = std::function<void(RunFinalizationContext const&, RunResult const&)>;
using DisconnectAction = std::function<void(RunFinalizationContext const&, MailSession const&)>;
using CleanupAction = std::function<void(RunFinalizationContext const&)>;

struct ReportServiceConfig {
    ReportAction report;
    DisconnectAction disconnect;
    CleanupAction cleanup;
    std::shared_ptr<RunEvidenceWriter> evidence_writer;
    double time_bound_seconds { DEFAULT_FINALIZER_BOUND_SECONDS };         // report, evidence_finalize
    double capture_time_bound_seconds { DEFAULT_FINALIZER_BOUND_SECONDS }; // evidence_capture
    ThreadLauncher thread_launcher;  // empty: default_thread_launcher()
    bool evidence_required { false }; // start the capture dispatcher now
};

// Turns the run's report, disconnect, clean-up and evidence actions into the ordered,
// named finalizer list of one run. Belongs to one run; closes its dispatcher on
// destruction.
class ReportService {
public:
    explicit ReportService(ReportServiceConfig config = {});
    ~ReportService();
    ReportService(ReportService const&) = delete;
    ReportService& operator=(ReportService const&) = delete;

    // (evidence_capture), report, disconnect, cleanup, (evidence_finalize); the evidence
    // steps exist when context.request.evidence_required. Throws
    // "production_evidence_writer_required" when evidence is required without a writer.
    std::vector<FinalizerCallback> callbacks(RunFinalizationContext const& context, RunResult const& result,
        MailSession const& session);

    void close();

    double time_bound_seconds() const { return m_time_bound; }
    double capture_time_bound_seconds() const { return m_capture_time_bound; }
    // The dispatcher started at construction (none without evidence); for inspection.
    std::shared_ptr<EvidenceCaptureDispatcher> dispatcher() const;

private:
    ReportServiceConfig m_config;
    double m_time_bound;
    double m_capture_time_bound;
    mutable std::mutex m_mutex;
    std::shared_ptr<EvidenceCaptureDispatcher> m_dispatcher;
};

}
