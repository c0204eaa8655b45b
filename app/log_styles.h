#pragma once

#include "run/run_state_store.h"

#include <string_view>

// The tags and display classes of the frontend log lines the application writes: the
// page applies the class to the line as it stands, so these values are data, kept in
// this one place.
namespace tallywick::app {

inline constexpr std::string_view DEFAULT_LOG_COLOR = "text-slate-700";

inline constexpr run::LogStyle INFO_LOG { "信息", "text-blue-400" };       // admission accepted
inline constexpr run::LogStyle INFO_DONE_LOG { "信息", "text-emerald-400" }; // scan and harvest counts
inline constexpr run::LogStyle RUN_LOG { "运行", "text-blue-400" };        // connecting, ranges, mail progress
inline constexpr run::LogStyle WARNING_LOG { "警告", "text-amber-600" };   // no company name
inline constexpr run::LogStyle STOP_LOG { "停止", "text-amber-600" };      // stop accepted
inline constexpr run::LogStyle QUOTA_LOG { "额度", "text-rose-600" };      // quota exhausted
inline constexpr run::LogStyle ERROR_LOG { "ERROR", "text-error" };        // failed run, failed clean-up
inline constexpr run::LogStyle DONE_LOG { "完成", "text-emerald-400" };    // run completed
inline constexpr run::LogStyle STOPPED_LOG { "完成", "text-amber-600" };   // run completed after a stop

}
