#pragma once

#include "archive/archive_stage_reporter.h"
#include "core/json.h"

#include <functional>
#include <memory>
#include <string_view>

namespace tallywick::run {
class StageReporter;
}

namespace tallywick::archive {

// The monitoring writers of the application's diagnostics (artifact and stage
// events); either may be empty.
struct ArchiveMonitoring {
    std::function<void(ArtifactEvent const&)> artifact_event;
    std::function<void(std::string_view stage, std::string_view event, core::Json const& extra)> stage_event;
};

// The archive's reporter over a run's stage reporter: result lists, categories,
// statistics, log, quota mark and audit counts go to the run state store; events go
// to the monitoring writers, whose failures never reach the archive.
std::shared_ptr<ArchiveStageReporter> bind_to_stage_reporter(std::shared_ptr<run::StageReporter> reporter,
    ArchiveMonitoring monitoring = {});

}
