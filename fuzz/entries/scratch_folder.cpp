#include "fuzz/entries/scratch_folder.h"

#include <fstream>
#include <string>
#include <unistd.h>

namespace tallywick::fuzz {

namespace {

// Removed with everything in it when the process ends.
struct OwnFolder {
    std::filesystem::path path;
    OwnFolder()
        : path(std::filesystem::temp_directory_path() / ("tallywick-fuzz-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~OwnFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}

std::filesystem::path const& scratch_folder()
{
    static OwnFolder const folder;
    return folder.path;
}

std::filesystem::path write_scratch_file(std::string_view name, std::string_view bytes)
{
    std::filesystem::path path = scratch_folder() / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file)
        __builtin_trap(); // the scratch folder is ours: a failed write is no finding
    return path;
}

}
