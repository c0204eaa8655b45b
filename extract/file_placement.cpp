/*
 * Copies a file into a folder under a chosen name without overwriting what is there. The bytes go
 * to a temporary file in the target folder, get their timestamps and are synced, and then a rename
 * that refuses existing names publishes them. That refusal is also the collision test, so there is
 * no gap between checking a name and taking it. One temporary copy serves all the names tried.
 */
#include "extract/file_placement.h"

#include "core/hashing.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tallywick::extract {

namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void throw_errno(char const* what, fs::path const& a, fs::path const& b = {})
{
    throw fs::filesystem_error(what, a, b, std::error_code(errno, std::generic_category()));
}

void copy_timestamps_and_sync(fs::path const& source, fs::path const& copy)
{
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        throw_errno("cannot read source timestamps", source);
    // futimens expects access time first, then modification time.
    struct timespec times[2] = { st.st_atim, st.st_mtim };
    int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw_errno("cannot open copy", copy);
    // Sync before the rename publishes the name, so a crash never leaves a short file
    // under a final name.
    bool ok = ::fsync(fd) == 0 && ::futimens(fd, times) == 0;
    // close may overwrite errno, so the value from the failed sync or timestamp call is kept and
    // put back for throw_errno.
    int saved = errno;
    ::close(fd);
    if (!ok) {
        errno = saved;
        throw_errno("cannot finish copy", copy);
    }
}

}

bool rename_without_replacing(fs::path const& from, fs::path const& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // These codes lead on to the hard link attempt; other errors, such as a missing permission,
    // are thrown at once.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw_errno("cannot rename", from, to);
    // The file system cannot rename without replacing: a hard link fails on an
    // existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throw_errno("cannot link", from, to);
    }
    ::unlink(from.c_str());
    return true;
}

std::string random_collision_suffix()
{
    return core::random_hex(2);
}

PlacedFile place_copy_without_replacing(fs::path const& source, fs::path const& folder, std::string const& stem,
    std::string const& extension, SuffixSource const& suffix_source)
{
    fs::create_directories(folder);
    fs::path intended = folder / (stem + extension);
    std::error_code ec;
    // Covers the source already lying at the intended path, also through a hard link. Without this
    // the source would collide with itself and gain a suffixed duplicate.
    if (fs::exists(intended, ec) && fs::equivalent(source, intended, ec))
        return { intended, false, true };

    // Removed on any failure; once renamed it is the placed file and stays.
    struct RemovedUnlessPlaced {
        fs::path path;
        bool placed { false };
        ~RemovedUnlessPlaced()
        {
            // The error_code form keeps remove from throwing file system errors out of the
            // destructor while another exception unwinds.
            std::error_code ignored;
            if (!placed)
                fs::remove(path, ignored);
        }
    } temporary { folder / (".tallywick-" + core::random_hex(8) + ".part") };

    // With no options set, copy_file fails if the temporary name already exists.
    fs::copy_file(source, temporary.path, fs::copy_options::none);
    copy_timestamps_and_sync(source, temporary.path);
    if (rename_without_replacing(temporary.path, intended)) {
        temporary.placed = true;
        return { intended, false, false };
    }
    // Bounds the loop when suffix_source keeps giving taken names. Suffixes may repeat between
    // attempts, so running out does not prove that every possible name is taken.
    constexpr int max_attempts = 1000;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        // Stem "a", suffix "3fa9" and extension ".pdf" give "a_3fa9.pdf".
        fs::path candidate = folder / (stem + "_" + suffix_source() + extension);
        if (rename_without_replacing(temporary.path, candidate)) {
            temporary.placed = true;
            return { candidate, true, false };
        }
    }
    throw NoFreeFileNameError("no free file name for " + intended.filename().string());
}

}
