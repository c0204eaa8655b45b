#pragma once

#include "core/json.h"
#include "pipeline/extraction_progress.h"

#include <functional>
#include <memory>
#include <string>

namespace tallywick::run {
class StageReporter;
}

namespace tallywick::pipeline {

// The pipeline's reporting seams bound to a run's stage reporter: what the session
// hands the preflight, the pipeline and the link recovery.
struct PipelineRunReporting {
    // Per recorded outcome: the progress bar and "正在解析发票 ({completed}/{total})...".
    ProgressCallback progress;
    // The preflight's run-log lines, and the label a link is shown under.
    RunLog run_log;
    // The run's stop flag (read by extraction threads too).
    std::function<bool()> stop_requested;
    // The link recovery's notices (a link this build cannot recover), as run-log lines.
    std::function<void(std::string const&)> recovery_notice;
};

// `link_label` forms the label of a link's record (the application's rule); without
// one, links are shown as "URL-candidate".
PipelineRunReporting bind_to_stage_reporter(std::shared_ptr<run::StageReporter> reporter,
    std::function<std::string(core::Json const&)> link_label);

}
