#include "core/atomic_file.h"

#include "core/failure.h"
#include "core/hashing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace tallywick::core {

namespace fs = std::filesystem;

static void write_all(int fd, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("write failed: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

namespace {

// Owns an open descriptor: closed when the owner goes, on success or failure alike.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int fd)
        : m_fd(fd)
    {
    }
    OwnedDescriptor(OwnedDescriptor const&) = delete;
    OwnedDescriptor& operator=(OwnedDescriptor const&) = delete;
    ~OwnedDescriptor() { close(); }

    int get() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A temporary sibling that is removed unless it was renamed over its target.
class TemporarySibling {
public:
    explicit TemporarySibling(fs::path path)
        : m_path(std::move(path))
    {
    }
    TemporarySibling(TemporarySibling const&) = delete;
    TemporarySibling& operator=(TemporarySibling const&) = delete;
    ~TemporarySibling()
    {
        if (m_keep)
            return;
        std::error_code ec;
        fs::remove(m_path, ec);
    }

    fs::path const& path() const { return m_path; }
    void keep() { m_keep = true; }

private:
    fs::path m_path;
    bool m_keep { false };
};

}

void write_file_atomic(fs::path const& target, std::string_view bytes)
{
    fs::path tmp = target;
    tmp += "." + random_hex(6) + ".tmp";
    OwnedDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("cannot create temporary file: ") + std::strerror(errno));
    TemporarySibling sibling(tmp);
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0)
        throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("fsync failed: ") + std::strerror(errno));
    fd.close();
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("rename failed: ") + std::strerror(errno));
    sibling.keep();
}

void write_json_atomic(fs::path const& target, Json const& value, int indent)
{
    write_file_atomic(target, dump_json(value, indent));
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure("FileReadError", "FILE_READ_FAILED", "", "cannot open file");
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Failure("FileReadError", "FILE_READ_FAILED", "", "read failed");
    return out;
}

void append_line(fs::path const& path, std::string_view line)
{
    OwnedDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        throw Failure("AppendError", "FILE_APPEND_FAILED", "", std::string("cannot open for append: ") + std::strerror(errno));
    std::string data(line);
    data.push_back('\n');
    write_all(fd.get(), data);
}

}
