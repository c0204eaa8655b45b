/*
 * Adapts a stage reporter to the callbacks the pipeline calls, so pipeline code needs no reporter
 * type. Each callback that reaches the reporter holds its own shared pointer, which keeps the
 * reporter alive as long as any of them exists.
 */
#include "pipeline/run_reporting.h"

#include "run/stage_reporter.h"

namespace tallywick::pipeline {

namespace {

constexpr std::string_view RECOVERY_NOTICE_TYPE = "抓取:";
constexpr std::string_view RECOVERY_NOTICE_COLOR = "text-amber-600";

}

PipelineRunReporting bind_to_stage_reporter(std::shared_ptr<run::StageReporter> reporter,
    std::function<std::string(core::Json const&)> link_label)
{
    PipelineRunReporting out;
    out.progress = make_stage_progress_callback(
        [reporter](int progress, std::string const& status) { reporter->set_progress_status(progress, status); });
    out.run_log.append = [reporter](std::string_view type, std::string_view message, std::string_view color) {
        reporter->append_log(type, message, color);
    };
    out.run_log.link_label = link_label ? std::move(link_label)
                                        : [](core::Json const&) { return std::string("URL-candidate"); };
    // Asks the reporter on every call, so a stop requested after binding is still seen.
    out.stop_requested = [reporter] { return reporter->stop_requested(); };
    out.recovery_notice = [reporter](std::string const& notice) {
        reporter->append_log(RECOVERY_NOTICE_TYPE, notice, RECOVERY_NOTICE_COLOR);
    };
    return out;
}

}
