/*
 * Adapts a run's stage reporter to the reporter interface that the archive code calls. Results,
 * statistics, log lines and counts are forwarded straight to the run reporter, and whatever it
 * throws reaches the caller. Artifact and stage events take a separate path to optional monitoring
 * callbacks, where a core::Failure becomes a logged warning. The factory at the end is the way in,
 * since the class itself is local to this source.
 */
#include "archive/stage_reporter_binding.h"

#include "core/failure.h"
#include "core/logging.h"
#include "run/stage_reporter.h"

namespace tallywick::archive {

namespace {

class RunStageArchiveReporter final : public ArchiveStageReporter {
public:
    RunStageArchiveReporter(std::shared_ptr<run::StageReporter> reporter, ArchiveMonitoring monitoring)
        : m_reporter(std::move(reporter))
        , m_monitoring(std::move(monitoring))
    {
    }

    void add_processed_invoice(core::Json entry) override { m_reporter->add_processed_invoice(std::move(entry)); }
    void add_error_invoice(core::Json entry) override { m_reporter->add_error_invoice(std::move(entry)); }
    void add_discovered_category(std::string category) override
    {
        m_reporter->add_discovered_category(std::move(category));
    }
    void add_to_stat(std::string_view key, std::int64_t delta) override { m_reporter->add_to_stat(key, delta); }
    void append_log(std::string type, std::string message, std::string color) override
    {
        m_reporter->append_log(type, message, color);
    }
    void mark_quota_exhausted(std::string message) override { m_reporter->mark_quota_exhausted(std::move(message)); }
    void count_manual_check() override { m_reporter->count_manual_check(); }
    void count_retention() override { m_reporter->count_retention(); }

    void artifact_event(ArtifactEvent const& event) override
    {
        // Calling an empty std::function throws std::bad_function_call, so an unset writer is
        // skipped first.
        if (!m_monitoring.artifact_event)
            return;
        try {
            m_monitoring.artifact_event(event);
        } catch (core::Failure const& failure) {
            // Monitoring is best-effort: a failed event never changes the archive.
            core::log_warning("Artifact event failed: " + failure.text());
        }
    }

    void stage_event(std::string_view stage, std::string_view event, core::Json const& extra) override
    {
        if (!m_monitoring.stage_event)
            return;
        try {
            m_monitoring.stage_event(stage, event, extra);
        } catch (core::Failure const& failure) {
            // As above: monitoring only.
            core::log_warning("Stage event failed: " + failure.text());
        }
    }

private:
    // Shared ownership keeps the run reporter alive for as long as the archive holds this adapter.
    // It is never null, because the factory refuses a null pointer before constructing.
    std::shared_ptr<run::StageReporter> m_reporter;
    ArchiveMonitoring m_monitoring;
};

}

std::shared_ptr<ArchiveStageReporter> bind_to_stage_reporter(std::shared_ptr<run::StageReporter> reporter,
    ArchiveMonitoring monitoring)
{
    // Checked once here because the forwarding methods dereference the pointer without a test of
    // their own. A missing reporter therefore fails at binding time, not at the first reported
    // item.
    if (!reporter)
        throw core::InvalidArgument("bind_to_stage_reporter requires a stage reporter");
    return std::make_shared<RunStageArchiveReporter>(std::move(reporter), std::move(monitoring));
}

}
