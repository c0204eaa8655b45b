#pragma once

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallywick::mail {

using MailTime = date::zoned_seconds;

// The Asia/Shanghai zone of the tz database (UTC+08:00, no daylight saving since 1991).
date::time_zone const* shanghai_zone();

MailTime to_shanghai(date::sys_seconds instant);
// The instant at a Shanghai wall-clock time.
date::sys_seconds from_shanghai_local(date::local_seconds wall);
date::year_month_day shanghai_day_of(MailTime const& time);

// An RFC 5322 date (obsolete forms accepted): optional day name, day, month name,
// 2- or 4-digit year, hh:mm[:ss], zone. Zones: "+hhmm"/"-hhmm", "+hh:mm", "GMT+0800",
// "UT", "GMT", "Z" and the US names of RFC 822 — except "CST", which Chinese mailers
// write for China Standard Time, so it is taken as +08:00. "-0000" (zone unknown), a
// military letter, an unknown name or no zone at all is read as Shanghai time.
// Comments such as "(CST)" are ignored. None when the text does not parse.
std::optional<date::sys_seconds> parse_mail_date(std::string_view text);

// An IMAP INTERNALDATE ("dd-Mon-yyyy hh:mm:ss +zzzz", the day space-padded or not).
std::optional<date::sys_seconds> parse_internal_date(std::string_view text);

// The unfolded value of the first header field of that name (case-insensitive) in a
// header block; none when absent.
std::optional<std::string> header_field(std::string_view headers, std::string_view name);

}
