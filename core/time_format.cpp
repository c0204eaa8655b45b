/*
 * Converts between clock instants, calendar days and their text forms. Log stamps use the
 * machine's local zone, the ISO instant uses UTC, and business days go through one cached
 * Asia/Shanghai zone, whatever the machine's own zone is.
 */
#include "core/time_format.h"

#include <date/tz.h>

#include <ctime>

namespace tallywick::core {

static std::tm local_tm(SysClock::time_point when)
{
    std::time_t t = SysClock::to_time_t(when);
    std::tm tm {};
    // localtime_r fills the caller's struct, so threads logging at once do not share the static
    // buffer of localtime.
    localtime_r(&t, &tm);
    return tm;
}

std::string local_clock_text(SysClock::time_point when)
{
    std::tm tm = local_tm(when);
    char buf[16];
    std::strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
    return buf;
}

std::string local_log_timestamp(SysClock::time_point when)
{
    std::tm tm = local_tm(when);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // tm holds whole seconds only, so the fraction is taken from the instant itself; a remainder
    // of 7 prints as ",007".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    char out[48];
    std::snprintf(out, sizeof out, "%s,%03lld", buf, static_cast<long long>(ms < 0 ? ms + 1000 : ms));
    return out;
}

std::string utc_iso_text(SysClock::time_point when)
{
    // The precision of the time point decides how many decimals %S prints, so rounding down to
    // microseconds fixes it at six.
    auto us = std::chrono::floor<std::chrono::microseconds>(when);
    return date::format("%Y-%m-%dT%H:%M:%SZ", us);
}

static date::time_zone const* shanghai_zone()
{
    // Looked up on the first call and kept; initialisation of a local static is thread-safe.
    static date::time_zone const* zone = date::locate_zone("Asia/Shanghai");
    return zone;
}

date::year_month_day shanghai_day(SysClock::time_point when)
{
    // The shift to local time must come before the cut to days: 2026-12-18 16:42 UTC is already
    // 00:42 on the 19th in Shanghai.
    auto local = shanghai_zone()->to_local(when);
    return date::year_month_day { date::floor<date::days>(local) };
}

date::year_month_day shanghai_day_of_seconds(date::sys_seconds when)
{
    auto local = shanghai_zone()->to_local(when);
    return date::year_month_day { date::floor<date::days>(local) };
}

date::year_month_day shanghai_today()
{
    return shanghai_day(SysClock::now());
}

std::string iso_date_text(date::year_month_day day)
{
    return date::format("%Y-%m-%d", day);
}

std::optional<date::year_month_day> parse_iso_date(std::string_view text)
{
    // The exact length makes each index read below valid and keeps the numbers too small to
    // overflow.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto digits = [&](size_t from, size_t count) -> std::optional<int> {
        int v = 0;
        for (size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (!y || !m || !d)
        return std::nullopt;
    date::year_month_day ymd { date::year { *y }, date::month { static_cast<unsigned>(*m) },
        date::day { static_cast<unsigned>(*d) } };
    // Digits alone do not make a date: 2025-02-29 is rejected here.
    if (!ymd.ok())
        return std::nullopt;
    return ymd;
}

SysClock::time_point shanghai_day_start(date::year_month_day day)
{
    date::local_days local { day };
    // Without a choose argument, to_sys throws when a clock change makes the local time ambiguous
    // or nonexistent.
    return shanghai_zone()->to_sys(local, date::choose::earliest);
}

}
