#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::core {

using SysClock = std::chrono::system_clock;

// "[%H:%M:%S]" in the machine's local time: the frontend log's time stamp.
std::string local_clock_text(SysClock::time_point when = SysClock::now());

// "YYYY-MM-DD HH:MM:SS,mmm" in local time: the diagnostic log line's time stamp.
std::string local_log_timestamp(SysClock::time_point when = SysClock::now());

// ISO 8601 UTC with microseconds and "Z", e.g. "2026-12-18T16:42:04.123456Z".
std::string utc_iso_text(SysClock::time_point when = SysClock::now());

// Business days are Asia/Shanghai calendar days (tz database).
date::year_month_day shanghai_day(SysClock::time_point when);
// The same in whole seconds, for instants a nanosecond clock cannot hold (outside
// about 1677-2262).
date::year_month_day shanghai_day_of_seconds(date::sys_seconds when);
date::year_month_day shanghai_today();

// "YYYY-MM-DD".
std::string iso_date_text(date::year_month_day day);

// Parses "YYYY-MM-DD" of ASCII digits naming a day that exists; none otherwise.
std::optional<date::year_month_day> parse_iso_date(std::string_view text);

// Start of a Shanghai day as a UTC instant.
SysClock::time_point shanghai_day_start(date::year_month_day day);

}
