/*
 * Turns the date text found in mail into UTC instants, and converts such instants to Shanghai wall
 * time and calendar days. A header date loses its comments, is cut into space-separated tokens and
 * is tried first as an ISO-like form, then in day-month or month-day order; IMAP internal dates
 * have a stricter parser of their own. These paths meet in compose, which checks the calendar date
 * and applies the offset, or reads the wall time as Shanghai when no offset is known. Text that
 * does not fit gives nullopt. Separately, header_field pulls one unfolded value out of a header
 * block.
 */
#include "mail/mail_dates.h"

#include "core/ascii.h"

#include <array>
#include <cctype>
#include <vector>

namespace tallywick::mail {

namespace {

bool ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (core::ascii_lower(a[i]) != core::ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Empty text counts as not numeric, so a missing part, as in "10:" or ":30", is rejected instead
// of being read as 0.
bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Does no checking of its own: callers first make sure the text is digits only and at most four
// long, which also rules out overflow.
int to_int(std::string_view digits)
{
    int v = 0;
    for (char c : digits)
        v = v * 10 + (c - '0');
    return v;
}

// Compares only the first three letters, so "Sep", "Sept" and "September" all give 9. The table
// has to stay in calendar order, because the index plus one is the result.
std::optional<unsigned> month_number(std::string_view token)
{
    static constexpr std::array<std::string_view, 12> names { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
        "sep", "oct", "nov", "dec" };
    if (token.size() < 3)
        return std::nullopt;
    for (size_t i = 0; i < names.size(); ++i) {
        if (ieq(token.substr(0, 3), names[i]))
            return unsigned(i + 1);
    }
    return std::nullopt;
}

bool is_day_name(std::string_view token)
{
    static constexpr std::array<std::string_view, 7> names { "mon", "tue", "wed", "thu", "fri", "sat", "sun" };
    if (token.size() < 3)
        return false;
    for (auto name : names) {
        if (ieq(token.substr(0, 3), name))
            return true;
    }
    return false;
}

// Removes RFC 5322 comments (nested, with quoted-pairs) and turns commas into spaces.
std::string strip_comments(std::string_view text)
{
    std::string out;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Nothing inside a comment is copied. A backslash skips the character after it, so "\)"
        // does not close the comment, and a comment that is never closed swallows the rest of the
        // text.
        if (depth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            continue;
        }
        if (c == '(') {
            depth = 1;
            // The space keeps the neighbours apart: "10:00(x)+0800" has to become two tokens, not
            // one.
            out.push_back(' ');
            continue;
        }
        out.push_back(c == ',' || c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
    }
    return out;
}

// The tokens are views into `text`, so the caller must keep that buffer alive and unchanged while
// it uses them. Runs of spaces yield no empty tokens.
std::vector<std::string_view> split_spaces(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(text.substr(start, i - start));
    }
    return out;
}

struct TimeOfDay {
    int hour, minute, second;
};

std::optional<TimeOfDay> parse_time(std::string_view token)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    // Runs one step past the end so that the last part, which has no colon after it, is pushed as
    // well.
    for (size_t i = 0; i <= token.size(); ++i) {
        if (i == token.size() || token[i] == ':') {
            parts.push_back(token.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    for (auto p : parts) {
        // One digit is enough, so "9:05" passes; missing seconds become 0 below.
        if (!all_digits(p) || p.size() > 2)
            return std::nullopt;
    }
    TimeOfDay t { to_int(parts[0]), to_int(parts[1]), parts.size() == 3 ? to_int(parts[2]) : 0 };
    if (t.hour > 23 || t.minute > 59 || t.second > 60)
        return std::nullopt;
    if (t.second == 60)
        t.second = 59; // a leap second names the last second of its minute
    return t;
}

// Zone offset in minutes east of UTC; nullopt = unknown zone (read as Shanghai);
// `bad` set when the token looks like an offset but is out of range.
std::optional<int> parse_numeric_offset(std::string_view token, bool& bad)
{
    // `bad` is only ever set here, never cleared, so the caller has to start it at false. It
    // separates a malformed offset, which rejects the whole date, from an unknown zone, which does
    // not.
    if (token.size() < 2 || (token[0] != '+' && token[0] != '-')) {
        bad = true;
        return std::nullopt;
    }
    int sign = token[0] == '-' ? -1 : 1;
    std::string_view body = token.substr(1);
    int hours = 0, minutes = 0;
    if (body.size() == 5 && body[2] == ':' && all_digits(body.substr(0, 2)) && all_digits(body.substr(3))) {
        hours = to_int(body.substr(0, 2));
        minutes = to_int(body.substr(3));
    } else if (body.size() == 4 && all_digits(body)) {
        hours = to_int(body.substr(0, 2));
        minutes = to_int(body.substr(2));
    } else if ((body.size() == 1 || body.size() == 2) && all_digits(body)) {
        // Short forms are whole hours: "+8" gives 480 minutes, while "+0530" in the branch above
        // gives 5 * 60 + 30 = 330.
        hours = to_int(body);
    } else {
        bad = true;
        return std::nullopt;
    }
    if (hours > 23 || minutes > 59) {
        bad = true;
        return std::nullopt;
    }
    // Only this exact spelling means an unknown zone; "+0000" and "-00:00" go on to return 0,
    // which is UTC.
    if (sign < 0 && hours == 0 && minutes == 0 && token == "-0000")
        return std::nullopt; // "-0000": the sender did not know its zone
    return sign * (hours * 60 + minutes);
}

std::optional<int> parse_zone(std::string_view token, bool& bad)
{
    if (token.empty())
        return std::nullopt;
    if (token[0] == '+' || token[0] == '-')
        return parse_numeric_offset(token, bad);
    // Handles a name glued to an offset, such as "GMT+0800": the name is dropped and "+0800" is
    // parsed alone. A bare "GMT" is not longer than its prefix, so it falls through to the table.
    for (std::string_view prefix : { "GMT", "UTC", "UT" }) {
        if (token.size() > prefix.size() && ieq(token.substr(0, prefix.size()), prefix)
            && (token[prefix.size()] == '+' || token[prefix.size()] == '-'))
            return parse_numeric_offset(token.substr(prefix.size()), bad);
    }
    struct Named {
        std::string_view name;
        int minutes;
    };
    // RFC 822's names, except CST: in mail of this product's users it is China
    // Standard Time far more often than US Central Standard Time.
    static constexpr std::array<Named, 12> names { {
        { "UT", 0 }, { "UTC", 0 }, { "GMT", 0 }, { "Z", 0 },
        { "EST", -5 * 60 }, { "EDT", -4 * 60 },
        { "CST", 8 * 60 }, { "CDT", -5 * 60 },
        { "MST", -7 * 60 }, { "MDT", -6 * 60 },
        { "PST", -8 * 60 }, { "PDT", -7 * 60 },
    } };
    for (auto const& named : names) {
        if (ieq(token, named.name))
            return named.minutes;
    }
    // Military letters and unknown names carry no reliable offset.
    return std::nullopt;
}

std::optional<date::sys_seconds> compose(int year, unsigned month, unsigned day, TimeOfDay tod, std::optional<int> offset)
{
    date::year_month_day ymd { date::year { year }, date::month { month }, date::day { day } };
    // Rejects days the calendar lacks, such as 30 February, before any arithmetic could roll them
    // over into the next month.
    if (!ymd.ok())
        return std::nullopt;
    auto wall = date::local_days { ymd } + std::chrono::hours(tod.hour) + std::chrono::minutes(tod.minute)
        + std::chrono::seconds(tod.second);
    if (!offset)
        return from_shanghai_local(wall);
    // The wall time is first taken as if it were UTC, then the offset is subtracted: 10:00 at +480
    // minutes is 02:00 UTC, and 10:00 at -300 is 15:00 UTC.
    return date::sys_seconds { wall.time_since_epoch() } - std::chrono::minutes(*offset);
}

// Two digits pivot at 50: "49" is 2049 and "50" is 1950. Three digits count from 1900, so "124" is
// 2024. Four digits stand as they are.
int expand_year(std::string_view token)
{
    int year = to_int(token);
    if (token.size() == 2)
        return year < 50 ? 2000 + year : 1900 + year;
    if (token.size() == 3)
        return 1900 + year;
    return year;
}

// "2024-01-05T10:00:00+08:00" and "2024-01-05 10:00:00": written by some mailers.
std::optional<date::sys_seconds> parse_iso_like(std::vector<std::string_view> tokens)
{
    if (tokens.empty())
        return std::nullopt;
    std::string_view day_part = tokens[0];
    std::string_view rest;
    // A day name such as "Tue" also contains a "T", but what precedes it is then not ten
    // characters long, so the shape test below turns it away.
    if (auto t = day_part.find('T'); t != std::string_view::npos) {
        rest = day_part.substr(t + 1);
        day_part = day_part.substr(0, t);
    } else if (tokens.size() >= 2) {
        rest = tokens[1];
    }
    if (day_part.size() != 10 || day_part[4] != '-' || day_part[7] != '-' || !all_digits(day_part.substr(0, 4))
        || !all_digits(day_part.substr(5, 2)) || !all_digits(day_part.substr(8, 2)))
        return std::nullopt;
    std::string_view zone_token;
    // The zone may be attached to the time ("10:00:00+08:00") or be a separate token. The separate
    // one is at index 1 when "T" joined date and time, otherwise at index 2. With neither, the
    // empty token makes parse_zone report an unknown zone.
    if (auto z = rest.find_first_of("+-Z"); z != std::string_view::npos) {
        zone_token = rest.substr(z);
        rest = rest.substr(0, z);
    } else {
        size_t next = tokens[0].find('T') != std::string_view::npos ? 1 : 2;
        if (tokens.size() > next)
            zone_token = tokens[next];
    }
    auto tod = parse_time(rest);
    if (!tod)
        return std::nullopt;
    bool bad = false;
    auto offset = parse_zone(zone_token, bad);
    if (bad)
        return std::nullopt;
    return compose(to_int(day_part.substr(0, 4)), unsigned(to_int(day_part.substr(5, 2))),
        unsigned(to_int(day_part.substr(8, 2))), *tod, offset);
}

}

date::time_zone const* shanghai_zone()
{
    // Looked up once, on the first call, and kept for the life of the process. The lookup throws
    // if the tz database has no such zone.
    static date::time_zone const* zone = date::locate_zone("Asia/Shanghai");
    return zone;
}

MailTime to_shanghai(date::sys_seconds instant)
{
    return MailTime { shanghai_zone(), instant };
}

date::sys_seconds from_shanghai_local(date::local_seconds wall)
{
    // When clocks were put back, one wall time names two instants; `earliest` takes the first of
    // them instead of throwing an ambiguity error.
    return shanghai_zone()->to_sys(wall, date::choose::earliest);
}

date::year_month_day shanghai_day_of(MailTime const& time)
{
    // The day is taken from local time, not UTC: 17:00 UTC on 5 January is 01:00 on 6 January in
    // Shanghai.
    return date::year_month_day { date::floor<date::days>(time.get_local_time()) };
}

std::optional<date::sys_seconds> parse_mail_date(std::string_view text)
{
    // `cleaned` owns the characters that every token below points into, so it has to outlive them.
    std::string cleaned = strip_comments(text);
    auto tokens = split_spaces(cleaned);
    if (tokens.empty() || tokens.size() > 12)
        return std::nullopt;
    // Tried first because an ISO-like date has too few tokens for the general form, which needs
    // four after the day name.
    if (auto iso = parse_iso_like(tokens))
        return iso;
    size_t i = 0;
    // The day name is skipped without being compared with the date, so a wrong weekday does no
    // harm.
    if (is_day_name(tokens[0]) && !month_number(tokens[0]))
        ++i;
    if (tokens.size() - i < 4)
        return std::nullopt;

    std::string_view day_token, month_token, year_token, time_token;
    size_t zone_index;
    // "Fri, 5 Jan 24 10:00 -0500" arrives here with i = 1: day 5, month Jan, year 24 (2024), time
    // 10:00, and the zone at index 5. The result is 15:00 UTC.
    if (all_digits(tokens[i]) && month_number(tokens[i + 1])) {
        // day month year time
        day_token = tokens[i];
        month_token = tokens[i + 1];
        year_token = tokens[i + 2];
        time_token = tokens[i + 3];
        zone_index = i + 4;
    } else if (month_number(tokens[i]) && all_digits(tokens[i + 1])) {
        // month day time year (the C library's form)
        month_token = tokens[i];
        day_token = tokens[i + 1];
        // The colon tells the time from the year, so both "Jan 5 10:00:00 2024" and "Jan 5 2024
        // 10:00:00" are accepted.
        if (tokens[i + 2].find(':') != std::string_view::npos) {
            time_token = tokens[i + 2];
            year_token = tokens[i + 3];
        } else {
            year_token = tokens[i + 2];
            time_token = tokens[i + 3];
        }
        zone_index = i + 4;
    } else {
        return std::nullopt;
    }
    if (!all_digits(day_token) || day_token.size() > 2 || !all_digits(year_token) || year_token.size() < 2
        || year_token.size() > 4)
        return std::nullopt;
    auto month = month_number(month_token);
    auto tod = parse_time(time_token);
    if (!month || !tod)
        return std::nullopt;
    bool bad = false;
    std::optional<int> offset;
    // Only the token right after the date and time is read as a zone; later ones are ignored.
    if (zone_index < tokens.size())
        offset = parse_zone(tokens[zone_index], bad);
    if (bad)
        return std::nullopt;
    return compose(expand_year(year_token), *month, unsigned(to_int(day_token)), *tod, offset);
}

// Stricter than parse_mail_date: the zone must be present as a sign and four digits, and "-0000"
// is plain UTC here instead of an unknown zone.
std::optional<date::sys_seconds> parse_internal_date(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    std::string_view day_part = text.substr(0, space);
    auto tokens = split_spaces(text.substr(space + 1));
    if (tokens.size() != 2)
        return std::nullopt;
    auto dash1 = day_part.find('-');
    // Without a first dash the second is npos too, so the single test below covers both cases.
    auto dash2 = dash1 == std::string_view::npos ? dash1 : day_part.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos)
        return std::nullopt;
    std::string_view day = day_part.substr(0, dash1);
    std::string_view month_name = day_part.substr(dash1 + 1, dash2 - dash1 - 1);
    std::string_view year = day_part.substr(dash2 + 1);
    auto month = month_number(month_name);
    if (!all_digits(day) || day.size() > 2 || month_name.size() != 3 || !month || !all_digits(year) || year.size() != 4)
        return std::nullopt;
    auto tod = parse_time(tokens[0]);
    // Eight characters can only be three two-digit parts, so "9:05:00" and "10:00" fail although
    // parse_time takes them.
    if (!tod || tokens[0].size() != 8)
        return std::nullopt;
    std::string_view zone = tokens[1];
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !all_digits(zone.substr(1)))
        return std::nullopt;
    int hours = to_int(zone.substr(1, 2)), minutes = to_int(zone.substr(3, 2));
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    int offset = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    return compose(to_int(year), *month, unsigned(to_int(day)), *tod, offset);
}

std::optional<std::string> header_field(std::string_view headers, std::string_view name)
{
    std::optional<std::string> value;
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t lf = headers.find('\n', pos);
        std::string_view line = headers.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? headers.size() : lf + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break; // end of the header block
        bool continuation = line.front() == ' ' || line.front() == '\t';
        // Once the field is found, folded lines are appended with their leading white space, and
        // the next ordinary line ends the search. "Date: Fri," followed by " 5 Jan" gives "Fri, 5
        // Jan".
        if (value) {
            if (!continuation)
                break;
            value->append(line);
            continue;
        }
        // A folded line belonging to some other field must not be read as a field name, even if it
        // contains a colon.
        if (continuation)
            continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view field = line.substr(0, colon);
        while (!field.empty() && (field.back() == ' ' || field.back() == '\t'))
            field.remove_suffix(1);
        if (ieq(field, name))
            value = std::string(line.substr(colon + 1));
    }
    if (!value)
        return std::nullopt;
    size_t start = value->find_first_not_of(" \t");
    size_t end = value->find_last_not_of(" \t");
    // A field that is present but blank gives an empty string; nullopt is kept for one that is
    // absent.
    return start == std::string::npos ? std::string() : value->substr(start, end - start + 1);
}

}
