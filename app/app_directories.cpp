/*
 * Resolves the per-user folders and files of the program from environment values, with the home
 * folder as the fallback. The root functions only compute a path; the folder functions pass theirs
 * through make_directory, which makes it absolute and creates it, so asking for a nested folder or
 * a file inside one also creates what lies above. Nothing is cached: each call reads the
 * environment afresh. The output folder text is normalised before it is hashed, so spellings that
 * differ by a trailing slash share one state folder.
 */
#include "app/app_directories.h"

#include "core/failure.h"
#include "core/hashing.h"
#include "core/unicode.h"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace tallywick::app {

namespace fs = std::filesystem;

namespace {

fs::path env_path(char const* name)
{
    char const* value = std::getenv(name);
    // Unset and empty mean the same: both give an empty path, which callers take as the sign to
    // use their fallback.
    if (value && *value)
        return fs::path(value);
    return {};
}

// Absolute and lexically normal, without a trailing separator (as abspath gives it).
fs::path absolute_normal(fs::path const& path)
{
    fs::path out = fs::absolute(path).lexically_normal();
    // "/data/out/" has an empty last name, so its parent "/data/out" is taken; "/" has no relative
    // part and stays whole.
    if (!out.has_filename() && out.has_relative_path())
        out = out.parent_path();
    return out;
}

fs::path make_directory(fs::path const& path)
{
    fs::path dir = absolute_normal(path);
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return dir;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir))
        throw core::Failure("DirectoryError", "", "",
            "cannot create directory " + dir.string() + (ec ? ": " + ec.message() : ": not a directory"));
    return dir;
}

}

fs::path home_directory()
{
    if (fs::path home = env_path("HOME"); !home.empty())
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, hence 16384 bytes. The strings of the entry lie in
    // this buffer, so it must live until pw_dir is copied.
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd entry { };
    struct passwd* found = nullptr;
    // A user without an entry gives 0 with found left null, so the return value alone is not
    // enough.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return fs::path(found->pw_dir);
    throw core::Failure("DirectoryError", "", "", "the home folder is unknown");
}

fs::path roaming_data_root()
{
    if (fs::path root = env_path("APPDATA"); !root.empty())
        return root;
    return home_directory() / "AppData" / "Roaming";
}

fs::path local_data_root()
{
    if (fs::path root = env_path("LOCALAPPDATA"); !root.empty())
        return root;
    return home_directory() / "AppData" / "Local";
}

fs::path settings_directory()
{
    return make_directory(roaming_data_root() / APP_DIR_NAME);
}

fs::path settings_path()
{
    return settings_directory() / SETTINGS_FILE_NAME;
}

std::vector<fs::path> earlier_settings_paths()
{
    std::vector<fs::path> out;
    fs::path root = roaming_data_root();
    for (auto name : EARLIER_APP_DIR_NAMES) {
        fs::path candidate = absolute_normal(root / name / SETTINGS_FILE_NAME);
        std::error_code ec;
        // With an error code, a candidate that cannot be examined counts as absent instead of
        // throwing.
        if (fs::exists(candidate, ec))
            out.push_back(candidate);
    }
    return out;
}

fs::path runtime_data_directory()
{
    return make_directory(local_data_root() / APP_DIR_NAME);
}

fs::path runtime_diagnostics_directory()
{
    return make_directory(runtime_data_directory() / "diagnostics");
}

fs::path packaged_diagnostics_directory()
{
    return make_directory(runtime_diagnostics_directory() / "packaged_5p");
}

fs::path default_debug_trace_path()
{
    // The file is not created, but its diagnostics folder is.
    return runtime_diagnostics_directory() / "debug_trace.jsonl";
}

fs::path default_save_path()
{
    return home_directory() / "Desktop" / DEFAULT_OUTPUT_DIR_NAME;
}

std::string normalized_output_path(std::string_view output_folder)
{
    std::string text = core::python_strip(output_folder);
    fs::path folder = text.empty() ? default_save_path() : fs::path(text);
    // Linux paths are case-sensitive: no case folding here (Windows lower-cases and
    // uses backslashes).
    return absolute_normal(folder).string();
}

fs::path output_state_directory(std::string_view output_folder)
{
    // Existing state is found again through this digest, so a change to the normalisation or to
    // the length 16 would point to a different folder.
    std::string digest16 = core::short_hash(normalized_output_path(output_folder), 16);
    return make_directory(settings_directory() / "state" / "output_scoped" / digest16);
}

fs::path ensure_directory(std::string_view path)
{
    std::string text = core::python_strip(path);
    if (text.empty())
        throw core::InvalidArgument("Path is required");
    return make_directory(fs::path(text));
}

}
