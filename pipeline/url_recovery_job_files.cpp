/*
 * Converts a recovery job to and from JSON, replaces JSON files through a temporary file and a
 * rename, and checks and collects what a worker left behind. On the way back, read_recovery_result
 * accepts or rejects a result file as a whole; promote_recovery_result then checks the job folder
 * and hands the records that did not fail to promote_one, which hashes and copies their files.
 * Both steps ask is_failure_status which records must have a file, so they agree. Promotion has to
 * run while the job folder still exists, since it reads the outputs from there.
 */
#include "pipeline/url_recovery_job_files.h"

#include "core/hashing.h"
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tallywick::pipeline {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr size_t CHUNK = 1024 * 1024;

// Owns one descriptor and closes it on every way out, exceptions included. Copying is disabled
// because two owners would close the same number twice. A failed open may be stored too: callers
// test get() for a negative value and the destructor skips it.
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::string errno_text() { return std::strerror(errno); }

// write may take less than it was given: if 60 of 100 bytes are taken, data moves on by 60 and the
// loop retries with 40. An interrupted call is repeated; a return of 0 counts as failure, so the
// loop cannot spin without progress.
bool write_all(int fd, char const* data, size_t size)
{
    while (size > 0) {
        ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

// The real path of an open file, from the kernel's view of the handle.
fs::path handle_path(int fd)
{
    std::error_code error;
    fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error)
        throw PromotionError("worker_output_missing");
    return real;
}

// Component by component: real lies strictly below dir.
bool lies_below(fs::path const& real, fs::path const& dir)
{
    auto r = real.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++r) {
        if (d->empty())
            continue; // a trailing separator
        // Whole components are compared, so /jobs/12/a.pdf is not below /jobs/1, although a plain
        // string prefix test would say it is.
        if (r == real.end() || *r != *d)
            return false;
    }
    // Something must be left of real after dir is used up; the folder itself does not count as
    // lying below it.
    return r != real.end();
}

// Moves the finished temporary file to its content name without ever replacing a
// file there: the name says what it holds, so one that exists is already right.
void move_into_place(fs::path const& temporary, fs::path const& destination)
{
    long moved = ::syscall(SYS_renameat2, AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), 1 /* RENAME_NOREPLACE */);
    if (moved == 0)
        return;
    if (errno == EEXIST)
        return;
    // The file system or kernel may not know the flag. link fails with EEXIST when the name is
    // taken, so the rule of not replacing holds here too; the temporary name then still exists and
    // promote_one removes it.
    if (errno == EINVAL || errno == ENOSYS) {
        // File systems without the no-replace rename: a hard link never replaces either.
        if (::link(temporary.c_str(), destination.c_str()) == 0 || errno == EEXIST)
            return;
    }
    throw PromotionError("the promoted file could not be moved into place: " + errno_text());
}

Json promote_one(Json record, size_t number, fs::path const& job_real, fs::path const& destination_dir)
{
    std::string given = core::json_string(record, "pdf_path");
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then
    // turns away. O_NOFOLLOW covers just the last path component; links in the folders above it
    // are caught by comparing the handle's real path with the job folder.
    Fd source(::open(given.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0)
        throw PromotionError("worker_output_missing");
    struct stat info {};
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw PromotionError("worker_output_missing");
    if (!lies_below(handle_path(source.get()), job_real))
        throw PromotionError("worker_output_outside_staging");

    core::Sha256 hash;
    std::string buffer(CHUNK, '\0');
    while (true) {
        ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw PromotionError("the worker's output could not be read: " + errno_text());
        if (got == 0)
            break;
        hash.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
    }
    // The record number keeps equal contents apart: records 0 and 3 with the same PDF become
    // u_<hash>_0.pdf and u_<hash>_3.pdf.
    std::string name = "u_" + hash.hex_digest().substr(0, 20) + "_" + std::to_string(number) + promoted_suffix(given);
    fs::path destination = destination_dir / name;
    record["pdf_path"] = destination.string();
    // Promoting the same content under the same number again finds the name taken and skips the
    // copy.
    if (fs::exists(fs::symlink_status(destination)))
        return record;

    // The temporary file sits in the destination folder so that the later rename or hard link
    // stays within one file system, where both work.
    fs::path temporary = destination_dir
        / ("." + name + "." + std::to_string(::getpid()) + "." + core::random_hex(4) + ".tmp");
    {
        Fd target(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (target.get() < 0)
            throw PromotionError("the promoted file could not be created: " + errno_text());
        // Hashing left the read position at the end of the file; without this rewind the copy
        // would be empty.
        bool ok = ::lseek(source.get(), 0, SEEK_SET) == 0;
        while (ok) {
            ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            ok = write_all(target.get(), buffer.data(), static_cast<size_t>(got));
        }
        // The mask keeps the plain permission bits and drops set-user-ID, set-group-ID and sticky.
        // The data is flushed before the file gets its content name, so that a crash does not
        // leave that name on a partly stored file.
        if (ok) {
            ::fchmod(target.get(), info.st_mode & 0777);
            std::array<timespec, 2> times { info.st_atim, info.st_mtim };
            ::futimens(target.get(), times.data());
            ok = ::fsync(target.get()) == 0;
        }
        if (!ok) {
            ::unlink(temporary.c_str());
            throw PromotionError("the promoted file could not be written");
        }
    }
    try {
        move_into_place(temporary, destination);
    } catch (PromotionError const&) {
        ::unlink(temporary.c_str());
        throw;
    }
    ::unlink(temporary.c_str()); // left behind by the hard-link road or a lost race
    return record;
}

}

Json RecoveryJobFile::to_json() const
{
    // A candidate_info that is not an object is written as {}, matching from_json, which leaves
    // the default empty object in that case.
    return Json {
        { "text_content", text_content },
        { "subject", subject },
        { "email_id", email_id },
        { "candidate_info", candidate_info.is_object() ? candidate_info : Json::object() },
        { "staging_dir", staging_dir.string() },
        { "timeout_ms", timeout_ms },
        { "result_path", result_path.string() },
        { "deadline_unix_ms", deadline_unix_ms },
    };
}

RecoveryJobFile RecoveryJobFile::from_json(Json const& job)
{
    if (!job.is_object())
        throw core::InvalidArgument("the job file is not an object");
    RecoveryJobFile file;
    file.text_content = core::json_string(job, "text_content");
    file.subject = core::json_string(job, "subject");
    file.email_id = core::json_string(job, "email_id");
    if (auto const* info = core::json_member(job, "candidate_info"); info && info->is_object())
        file.candidate_info = *info;
    file.staging_dir = core::json_string(job, "staging_dir");
    file.result_path = core::json_string(job, "result_path");
    // A job without a timeout gets 30 seconds. A missing deadline becomes 0, which
    // run_url_recovery_job takes as no deadline, so no watchdog is started.
    file.timeout_ms = core::json_integer(job, "timeout_ms").value_or(30000);
    file.deadline_unix_ms = core::json_integer(job, "deadline_unix_ms").value_or(0);
    if (file.staging_dir.empty() || !file.staging_dir.is_absolute() || file.result_path.empty()
        || !file.result_path.is_absolute())
        throw core::InvalidArgument("the job file names no absolute job folder or result file");
    return file;
}

void atomic_write_json(fs::path const& path, Json const& payload)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw,
    // and one bad byte in a record would cost the whole file.
    std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw core::Failure("OSError", "", "", "the JSON file could not be written: " + errno_text());
    // The flush comes before the rename, so the target name is not switched to data that has not
    // reached the disk.
    bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string why = errno_text();
        ::unlink(temporary.c_str());
        throw core::Failure("OSError", "", "", "the JSON file could not be written: " + why);
    }
}

// Any other status counts as success, and such a record must then bring a file:
// read_recovery_result demands an existing pdf_path and promote_recovery_result copies it.
bool is_failure_status(std::string_view status)
{
    std::string text = core::python_strip(status);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text == "failed" || text == "skipped" || text == "provider_recovery_failed";
}

std::optional<std::vector<Json>> read_recovery_result(fs::path const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info {};
    // The size is tested before the buffer is allocated, so an oversized file costs no memory. A
    // file of exactly the limit is still read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > RECOVERY_RESULT_MAX_BYTES)
        return std::nullopt;
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t at = 0;
    while (at < text.size()) {
        ssize_t got = ::read(fd.get(), text.data() + at, text.size() - at);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file before st_size bytes means the file shrank after fstat; it is treated as
        // unreadable rather than parsed in part.
        if (got <= 0)
            return std::nullopt;
        at += static_cast<size_t>(got);
    }
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto const* list = core::json_member(parsed, "result");
    if (!list || !list->is_array())
        return std::nullopt;
    std::vector<Json> records;
    // One bad record discards the entire list, so a caller gets either every record or none.
    for (auto const& record : *list) {
        if (!record.is_object())
            return std::nullopt;
        auto const* status = core::json_member(record, "status");
        if (!status || !status->is_string() || status->get<std::string>().empty())
            return std::nullopt;
        if (!is_failure_status(status->get<std::string>())) {
            auto const* pdf = core::json_member(record, "pdf_path");
            if (!pdf || !pdf->is_string() || pdf->get<std::string>().empty())
                return std::nullopt;
            std::error_code error;
            if (!fs::exists(pdf->get<std::string>(), error))
                return std::nullopt;
        }
        records.push_back(record);
    }
    return records;
}

std::string promoted_suffix(fs::path const& path)
{
    std::string extension = path.filename().extension().string();
    // The extension includes its dot, so 2 to 9 characters mean 1 to 8 after it. "a.tar.gz" gives
    // ".gz"; "a." and a bare ".pdf", which has no extension by the library's rules, give ".bin".
    if (extension.size() < 2 || extension.size() > 9)
        return ".bin";
    for (size_t i = 1; i < extension.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(extension[i]);
        if (!std::isalnum(c) || c >= 0x80)
            return ".bin";
        extension[i] = static_cast<char>(std::tolower(c));
    }
    return extension;
}

std::vector<Json> promote_recovery_result(std::vector<Json> records, fs::path const& job_dir, fs::path const& staging_dir)
{
    std::error_code error;
    fs::path job_real = fs::canonical(job_dir, error);
    if (error)
        throw PromotionError("the job folder is gone");
    // The budget is checked before the first copy, so an overfull job folder adds nothing to the
    // staging folder.
    if (directory_bytes(job_dir) > RECOVERY_JOB_DIR_MAX_BYTES)
        throw PromotionError("the worker wrote more than its job folder's budget");
    fs::path destination_dir = staging_dir / PROMOTED_OUTPUT_DIR;
    fs::create_directories(destination_dir, error);
    if (error)
        throw PromotionError("the promoted output folder could not be made: " + error.message());
    // Failed records pass through unchanged but still use up their index, so the number in a file
    // name is the record's position in the list. If a later record throws, files promoted earlier
    // stay in place.
    for (size_t number = 0; number < records.size(); ++number) {
        if (is_failure_status(core::json_string(records[number], "status")))
            continue;
        records[number] = promote_one(std::move(records[number]), number, job_real, destination_dir);
    }
    return records;
}

std::int64_t directory_bytes(fs::path const& dir)
{
    std::int64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(dir, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        // A separate error code lets an entry whose status cannot be read be skipped, while an
        // error in the walk itself ends the loop.
        std::error_code stat_error;
        auto status = entry->symlink_status(stat_error);
        if (!stat_error && fs::is_regular_file(status))
            total += static_cast<std::int64_t>(entry->file_size(stat_error));
    }
    return total;
}

}
