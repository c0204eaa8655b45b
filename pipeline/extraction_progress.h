#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// How the document pipeline reports to the run while documents are read: a progress
// callback per recorded outcome, and the run log lines of the preflight. Both are
// seams the session binds to the run state (the stage reporter over the store).
namespace tallywick::pipeline {

// (completed, total, percent) after each recorded outcome, and once at the start.
using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t total, int percent)>;

// 100 for a total of 0, else completed * 100 / total rounded down, within 0..100.
int progress_percent(std::int64_t completed, std::int64_t total);

// What the run's progress bar and status line show for extraction progress:
// 45 + percent * 0.45 rounded down (at most 90), "正在解析发票 ({completed}/{total})...".
struct StageProgress {
    int progress { 0 };
    std::string status_text;
};
StageProgress extraction_stage_progress(std::int64_t completed, std::int64_t total, int percent);

// A progress callback that reports through `report(progress, status_text)`; what the
// run state needs from its stage reporter is exactly that one call.
ProgressCallback make_stage_progress_callback(std::function<void(int progress, std::string const& status_text)> report);

// The run log the user sees: {type, message, color} lines, and the label a link is
// shown under (never the link itself).
struct RunLog {
    std::function<void(std::string_view type, std::string_view message, std::string_view color)> append;
    std::function<std::string(core::Json const& record)> link_label;
};

}
