/*
 * Turns counts of finished documents into a bounded percentage, then into the run's overall bar
 * position and status text.
 */
#include "pipeline/extraction_progress.h"

#include <algorithm>

namespace tallywick::pipeline {

int progress_percent(std::int64_t completed, std::int64_t total)
{
    if (total <= 0)
        return 100;
    // Multiplying first keeps the fraction: 1 of 3 gives 33, whereas dividing first would give 0.
    std::int64_t percent = completed * 100 / total;
    return static_cast<int>(std::clamp<std::int64_t>(percent, 0, 100));
}

StageProgress extraction_stage_progress(std::int64_t completed, std::int64_t total, int percent)
{
    // Integer arithmetic: 50 percent gives 45 + 22 = 67.
    int progress = std::min(90, 45 + percent * 45 / 100);
    return { progress, "正在解析发票 (" + std::to_string(completed) + "/" + std::to_string(total) + ")..." };
}

ProgressCallback make_stage_progress_callback(std::function<void(int, std::string const&)> report)
{
    return [report = std::move(report)](std::int64_t completed, std::int64_t total, int percent) {
        auto stage = extraction_stage_progress(completed, total, percent);
        report(stage.progress, stage.status_text);
    };
}

}
