/*
 * Computes the digests, time texts and path forms that make up a run's evidence and that are
 * compared when it is checked. Files are streamed through SHA-256, and an output folder becomes an
 * ordered list of such digests. Each section digest first brings its JSON into a repeatable form
 * and then hands it to canonical_digest. Times are turned into integer nanoseconds and back
 * through day-number arithmetic. The functions share no state and need no order of calls.
 * Malformed sections and unreadable files throw, while unreadable times and decimals come back as
 * no value.
 */
#include "run/run_evidence.h"

#include "core/atomic_file.h"
#include "core/decimal.h"
#include "core/hashing.h"
#include "core/unicode.h"
#include "run/canonical_json.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tallywick::run {

namespace fs = std::filesystem;

namespace {

constexpr size_t HASH_CHUNK_BYTES = 1048576;

// Upper-case digits fail, so a digest has one accepted spelling and can be compared as plain text.
bool is_lower_hex(std::string_view text, size_t length)
{
    return text.size() == length
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A string is returned bare, without JSON quotes. Other values go through canonical_json, so a
// number or null in a text field still gets a repeatable form.
std::string json_text(core::Json const& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return canonical_json(value);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day last and lets one formula give the
    // month offsets. 1970-01-01 becomes January of year 1969: era 4, yoe 369, doy 306, doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division rounds towards zero, so negative years are shifted by 399 first. Year -1
    // then lands in era -1 with yoe 399 rather than in era 0 with a negative yoe.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras of 146097
// days. Both must keep the same 719468 shift, or dates would not survive the round trip.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d)
{
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections remove the leap days already passed in the era; without them, dividing by
    // 365 would reach the next year too early.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0. A doy of 306 gives 1532 / 153 = 10, which is January, and
    // the day is 306 - 306 + 1 = 1.
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Moves pos only when all the digits are present. After a failure out may hold part of a number
// and must not be used.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out)
{
    if (pos + count > text.size())
        return false;
    out = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// A mismatch leaves pos where it was, so a caller may ignore the result to make a character
// optional.
bool expect(std::string_view text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

}

FileDigest hash_file(fs::path const& file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw core::Failure("FileReadError", "FILE_READ_FAILED", "", std::string("cannot open file: ") + std::strerror(errno));
    core::Sha256 sha;
    FileDigest digest;
    std::vector<char> buffer(HASH_CHUNK_BYTES);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal can interrupt a read before any byte arrives. That is neither an error nor
            // the end of the file, so the read is repeated.
            if (errno == EINTR)
                continue;
            // close may overwrite errno, so the read's own error is kept before the descriptor is
            // released.
            int error = errno;
            ::close(fd);
            throw core::Failure("FileReadError", "FILE_READ_FAILED", "", std::string("read failed: ") + std::strerror(error));
        }
        if (n == 0)
            break;
        sha.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
        // The size is counted from the bytes hashed instead of being asked of the file system, so
        // size and digest describe the same bytes even if the file grows meanwhile.
        digest.size += n;
    }
    ::close(fd);
    digest.sha256 = sha.hex_digest();
    return digest;
}

bool is_full_sha256(std::string_view text)
{
    return is_lower_hex(text, 64);
}

bool is_full_revision(std::string_view text)
{
    return is_lower_hex(text, 40);
}

fs::path canonical_for_compare(fs::path const& path)
{
    return fs::weakly_canonical(fs::absolute(path));
}

// Links and ".." are resolved before comparing, so a path counts by where it leads and not by how
// it is spelled. A path that fails to resolve is reported as not inside.
bool is_inside(fs::path const& path, fs::path const& root)
{
    std::error_code ec;
    fs::path child = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    fs::path base = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        return false;
    auto c = child.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++c) {
        // A trailing separator of the root is an empty last component.
        if (b->empty() && std::next(b) == base.end())
            break;
        if (c == child.end() || *c != *b)
            return false;
    }
    // The root matched completely, so the path is below it only if a real component is left.
    // "/out/a" leaves "a"; "/out" and "/out/" leave nothing and give false.
    for (; c != child.end(); ++c)
        if (!c->empty())
            return true;
    return false;
}

// A path that fails to resolve equals nothing, not even itself.
bool same_path(fs::path const& a, fs::path const& b)
{
    std::error_code ec;
    fs::path x = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec)
        return false;
    fs::path y = fs::weakly_canonical(fs::absolute(b, ec), ec);
    if (ec)
        return false;
    return x == y;
}

// Works on the path text without touching the disk. "/run/output/a/b.pdf" under "/run/output"
// gives "a/b.pdf".
std::string relative_forward_path(fs::path const& path, fs::path const& root)
{
    return path.lexically_relative(root).generic_string();
}

std::string folded_relative_path(std::string_view relative_path)
{
    std::string slashed(relative_path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return core::unicode_lower(slashed);
}

core::Json output_inventory(fs::path const& output_root)
{
    // Throws when the folder does not exist. The resolved root is also what the iterator extends,
    // so the relative paths below do not depend on the caller's spelling.
    fs::path root = fs::canonical(output_root);
    struct Entry {
        std::string folded;
        std::string relative;
        FileDigest digest;
    };
    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // The link itself is examined, not its target, so a link to a regular file is skipped here
        // just like a directory.
        auto status = it->symlink_status();
        if (!fs::is_regular_file(status))
            continue;
        std::string relative = relative_forward_path(it->path(), root);
        entries.push_back({ folded_relative_path(relative), relative, hash_file(it->path()) });
    }
    // Directory iteration has no fixed order. "A.txt" and "a.txt" fold alike, so the exact path
    // breaks the tie; inventory_digest keeps the incoming order of such ties and would otherwise
    // vary between scans.
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.relative < b.relative;
    });
    core::Json out = core::Json::array();
    for (auto const& entry : entries)
        out.push_back({ { "relative_path", entry.relative }, { "size", entry.digest.size }, { "sha256", entry.digest.sha256 } });
    return out;
}

// Each entry is rebuilt from its path, size and hash, so extra keys do not affect the digest.
// Slashes and the case of the hash are normalised, but the path keeps its own case: folding
// decides the order only.
std::string inventory_digest(core::Json const& inventory)
{
    if (!inventory.is_array())
        throw core::InvalidArgument("inventory must be a list");
    struct Entry {
        std::string folded;
        core::Json value;
    };
    std::vector<Entry> entries;
    for (auto const& item : inventory) {
        if (!item.is_object())
            throw core::InvalidArgument("inventory entry must be a mapping");
        std::string relative = json_text(item.value("relative_path", core::Json("")));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        // A missing size becomes null and is refused, whereas a missing path or hash is taken as
        // empty text.
        auto const& size = item.value("size", core::Json());
        if (!size.is_number_integer())
            throw core::InvalidArgument("inventory size must be an integer");
        std::string sha = core::unicode_lower(json_text(item.value("sha256", core::Json(""))));
        core::Json value = { { "relative_path", relative }, { "size", size }, { "sha256", sha } };
        entries.push_back({ folded_relative_path(relative), std::move(value) });
    }
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.folded < b.folded; });
    core::Json list = core::Json::array();
    for (auto& entry : entries)
        list.push_back(std::move(entry.value));
    return canonical_digest(list);
}

std::string scope_digest(core::Json const& scope)
{
    if (!scope.is_object())
        throw core::InvalidArgument("scope must be a mapping");
    core::Json texts = core::Json::object();
    // Values are digested as text, so the digest covers what a value reads as and not its JSON
    // type.
    for (auto it = scope.begin(); it != scope.end(); ++it)
        texts[it.key()] = json_text(it.value());
    return canonical_digest(texts);
}

std::string lineage_digest(core::Json const& lineage)
{
    if (!lineage.is_array())
        throw core::InvalidArgument("lineage must be a list");
    std::vector<core::Json const*> rows;
    for (auto const& row : lineage) {
        if (!row.is_object())
            throw core::InvalidArgument("lineage row must be a mapping");
        rows.push_back(&row);
    }
    std::vector<std::pair<std::string, core::Json const*>> keyed;
    for (auto const* row : rows)
        keyed.emplace_back(json_text(row->value("document_id", core::Json(""))), row);
    // Rows are ordered by exact document_id, so their order in the file does not change the
    // digest. Rows sharing an id keep their given order, and row contents are digested unchanged.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    core::Json sorted = core::Json::array();
    for (auto const& [id, row] : keyed)
        sorted.push_back(*row);
    return canonical_digest(sorted);
}

std::string evidence_digest(core::Json const& evidence)
{
    if (!evidence.is_object())
        throw core::InvalidArgument("evidence must be a mapping");
    // A digest cannot cover itself, so its key is removed from a copy. The result is the same
    // before and after the digest has been stored in the evidence.
    core::Json without = evidence;
    without.erase("evidence_digest");
    return canonical_digest(without);
}

std::string monotonic_seconds_text(std::int64_t nanoseconds)
{
    bool negative = nanoseconds < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit the signed type.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(nanoseconds) : static_cast<std::uint64_t>(nanoseconds);
    std::string fraction = std::to_string(magnitude % 1000000000);
    // Leading zeros carry the place value: 1000000005 ns must read "1.000000005", not "1.5".
    fraction.insert(0, 9 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 1000000000) + "." + fraction;
}

std::optional<std::string> elapsed_seconds_text(std::string_view started, std::string_view ended)
{
    auto start = core::Decimal::parse(started);
    auto end = core::Decimal::parse(ended);
    if (!start || !end)
        return std::nullopt;
    return (*end - *start).to_string();
}

// Reads from left to right with one shared position, and any text left over makes the whole time
// unreadable. zone_given is written only on success, so callers should set it beforehand.
std::optional<std::int64_t> parse_iso_utc_nanoseconds(std::string_view text, bool* zone_given)
{
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month)
        || !expect(text, pos, '-') || !read_digits(text, pos, 2, day))
        return std::nullopt;
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' '))
        return std::nullopt;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute)
        || !expect(text, pos, ':') || !read_digits(text, pos, 2, second))
        return std::nullopt;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are read but dropped, which truncates to whole nanoseconds.
            // Shorter fractions are scaled up below: ".5" gives 5, then 500000000.
            if (digits < 9)
                nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0)
            return std::nullopt;
        for (size_t i = digits; i < 9; ++i)
            nanos *= 10;
    }
    std::int64_t offset_minutes = 0;
    bool zone = false;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        zone = true;
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(text, pos, 2, oh))
            return std::nullopt;
        // The colon is optional, so "+0800" is read like "+08:00".
        expect(text, pos, ':');
        if (!read_digits(text, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
        zone = true;
    }
    if (pos != text.size())
        return std::nullopt;
    static constexpr int MONTH_DAYS[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // February passes with 29 days here and is settled by the leap-year test below. Second 60 is
    // allowed for leap seconds and counts as second 0 of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > MONTH_DAYS[month - 1] || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap)
        return std::nullopt;
    if (zone_given)
        *zone_given = zone;
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is subtracted because local time runs ahead of UTC in positive zones: 08:00 at
    // +08:00 is 00:00 UTC.
    std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
    return seconds * 1000000000 + nanos;
}

std::string utc_text_from_nanoseconds(std::int64_t nanoseconds)
{
    // Seconds and days are rounded down, not towards zero, so the remainders stay non-negative
    // before the epoch. -1 ns gives second -1, day -1 and 999999 microseconds, printed as
    // 1969-12-31T23:59:59.999999Z. Digits below a microsecond are cut off.
    std::int64_t seconds = nanoseconds >= 0 ? nanoseconds / 1000000000 : -((-nanoseconds + 999999999) / 1000000000);
    std::int64_t micros = (nanoseconds - seconds * 1000000000) / 1000;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(y), m, d,
        static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
        static_cast<long long>(micros));
    return buffer;
}

std::string safe_path_component(std::string_view run_id)
{
    std::string out;
    bool in_run = false;
    for (char c : run_id) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-';
        if (kept) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('-');
            in_run = true;
        }
    }
    // Stripping comes last because replacement can itself create edge characters: "../x" first
    // becomes "..-x" and then "x". A name such as ".." leaves nothing and becomes "run".
    size_t first = out.find_first_not_of("-.");
    if (first == std::string::npos)
        return "run";
    size_t last = out.find_last_not_of("-.");
    return out.substr(first, last - first + 1);
}

fs::path atomic_write_json(fs::path const& path, core::Json const& payload)
{
    // The folder must exist first, since the temporary file is created beside the target.
    fs::create_directories(path.parent_path());
    core::write_json_atomic(path, payload, 2);
    return path;
}

}
