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

void write_file_atomic(fs::path const& target, std::string_view bytes)
{
    fs::path tmp = target;
    tmp += "." + random_hex(6) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("cannot create temporary file: ") + std::strerror(errno));
    try {
        write_all(fd, bytes);
        if (::fsync(fd) != 0)
            throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("fsync failed: ") + std::strerror(errno));
        ::close(fd);
        fd = -1;
        if (::rename(tmp.c_str(), target.c_str()) != 0)
            throw Failure("AtomicWriteError", "ATOMIC_WRITE_FAILED", "", std::string("rename failed: ") + std::strerror(errno));
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure("AppendError", "FILE_APPEND_FAILED", "", std::string("cannot open for append: ") + std::strerror(errno));
    std::string data(line);
    data.push_back('\n');
    try {
        write_all(fd, data);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}
