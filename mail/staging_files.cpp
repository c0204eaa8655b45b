/*
 * Turns names from mail into file names that are valid and short enough, and writes payloads under
 * them without replacing anything. stage_file drives the work: for each collision index it asks
 * bounded_staging_file_name for a name, skips it if the folder holds a case variant, and creates
 * the file exclusively. Naming cleans first, then numbers, then shortens. Lengths are tracked both
 * in UTF-16 units for the whole path and in UTF-8 bytes for the name, so text is handled as code
 * points and a cut never splits a character.
 */
#include "mail/staging_files.h"

#include "core/hashing.h"
#include "core/unicode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tallywick::mail {

namespace {

bool is_folder_char(char32_t cp)
{
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' || cp == '_'
        || cp == '-';
}

bool is_forbidden_name_char(char32_t cp)
{
    return cp < 32 || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' || cp == '|'
        || cp == '?' || cp == '*';
}

std::u32string strip_chars(std::u32string text, std::u32string_view chars)
{
    size_t start = 0;
    while (start < text.size() && chars.find(text[start]) != std::u32string_view::npos)
        ++start;
    // The bound end > start keeps a text made only of stripped characters from running below zero;
    // it gives an empty result.
    size_t end = text.size();
    while (end > start && chars.find(text[end - 1]) != std::u32string_view::npos)
        --end;
    return text.substr(start, end - start);
}

size_t utf16_units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }

size_t utf16_length(std::u32string_view text)
{
    size_t units = 0;
    for (char32_t cp : text)
        units += utf16_units(cp);
    return units;
}

std::string base_name(std::string_view name)
{
    auto slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Device names that Windows reserves whatever the extension ("CON.pdf" is CON).
bool is_reserved_device_name(std::u32string_view name)
{
    // Only the part before the first dot matters, without trailing spaces: "con .tar.gz" is tested
    // as "CON".
    std::u32string head(name.substr(0, name.find(U'.')));
    while (!head.empty() && head.back() == U' ')
        head.pop_back();
    std::string upper = core::unicode_upper(core::u32_to_utf8(head));
    static constexpr std::array<std::string_view, 6> plain { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    if (std::find(plain.begin(), plain.end(), upper) != plain.end() || upper == "CLOCK$")
        return true;
    for (std::string_view prefix : { "COM", "LPT" }) {
        if (!upper.starts_with(prefix))
            continue;
        // What follows COM or LPT must be exactly one digit or superscript digit, so "COM1" is
        // reserved and "COM10" or "COMET" is not.
        std::string_view rest = std::string_view(upper).substr(3);
        if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9')
            return true;
        if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") // ¹ ² ³
            return true;
    }
    return false;
}

// Stem and extension as the usual splitext: the last dot that is not leading.
std::pair<std::u32string, std::u32string> split_extension(std::u32string const& name)
{
    size_t leading = 0;
    while (leading < name.size() && name[leading] == U'.')
        ++leading;
    size_t dot = name.rfind(U'.');
    if (dot == std::u32string::npos || dot < leading)
        return { name, {} };
    return { name.substr(0, dot), name.substr(dot) };
}

// A run of forbidden characters becomes one underscore: "a<>:b?.pdf" gives "a_b_.pdf".
std::u32string cleaned_name(std::string const& base)
{
    std::u32string raw = core::utf8_to_u32(base);
    std::u32string out;
    bool in_run = false;
    for (char32_t cp : raw) {
        if (is_forbidden_name_char(cp)) {
            if (!in_run)
                out.push_back(U'_');
            in_run = true;
            continue;
        }
        in_run = false;
        out.push_back(cp);
    }
    // Windows drops trailing dots and spaces, so they may not stay. Stripping also reduces "." and
    // ".." to nothing, which the fallback name then replaces.
    out = strip_chars(out, U" .");
    if (out.empty())
        out = U"attachment";
    // This test has to follow the stripping, since " CON" becomes a device name only then.
    if (is_reserved_device_name(out))
        out.insert(out.begin(), U'_');
    return out;
}

// Keeps the longest beginning of the stem that fits both limits, stopping before the first
// character that would exceed either.
std::u32string cut_stem(std::u32string const& stem, size_t max_units, size_t max_bytes)
{
    std::u32string out;
    size_t units = 0;
    size_t bytes = 0;
    for (char32_t cp : stem) {
        size_t cp_bytes = core::u32_to_utf8(std::u32string(1, cp)).size();
        if (units + utf16_units(cp) > max_units || bytes + cp_bytes > max_bytes)
            break;
        units += utf16_units(cp);
        bytes += cp_bytes;
        out.push_back(cp);
    }
    return out;
}

// Reports only names that differ in case. An identical name is left to the exclusive open in
// stage_file, and a folder that cannot be opened for listing counts as having no variant.
bool folder_has_case_variant(std::filesystem::path const& folder, std::string const& name)
{
    std::string wanted = core::unicode_lower(name);
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string existing = entry.path().filename().string();
        if (existing != name && core::unicode_lower(existing) == wanted)
            return true;
    }
    return false;
}

void write_all(int fd, std::string_view payload)
{
    size_t written = 0;
    while (written < payload.size()) {
        // write may take only part of the payload, so the loop goes on from the bytes already
        // written and repeats a call that a signal interrupted.
        ssize_t rc = ::write(fd, payload.data() + written, payload.size() - written);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            throw StagingError(std::string("staging_write_failed: ") + std::strerror(errno));
        }
        written += static_cast<size_t>(rc);
    }
}

}

size_t utf16_length(std::string_view text) { return utf16_length(core::utf8_to_u32(text)); }

std::filesystem::path staging_message_folder(std::filesystem::path const& staging_dir, std::string_view message_id)
{
    std::u32string id = core::utf8_to_u32(message_id);
    std::u32string compact;
    bool in_run = false;
    for (char32_t cp : id) {
        if (is_folder_char(cp)) {
            compact.push_back(cp);
            in_run = false;
        } else if (!in_run) {
            compact.push_back(U'_');
            in_run = true;
        }
    }
    compact = strip_chars(compact, U" ._");
    std::string name = compact.empty() ? core::short_hash(message_id, 12) : core::u32_to_utf8(compact.substr(0, 24));
    return staging_dir / ("m_" + name);
}

std::string bounded_staging_file_name(std::filesystem::path const& folder, std::string_view file_name,
    int collision_index)
{
    std::string base = core::sanitize_utf8(base_name(file_name));
    if (base.empty())
        base = "attachment";
    std::u32string name = cleaned_name(base);
    auto [stem, extension] = split_extension(name);
    // The number goes before the extension, so the third try for "a.pdf" is "a_2.pdf".
    if (collision_index > 0) {
        std::u32string numbered = stem + U"_" + core::utf8_to_u32(std::to_string(collision_index)) + extension;
        std::tie(stem, extension) = split_extension(numbered);
        name = numbered;
    }

    size_t folder_units = utf16_length(std::filesystem::absolute(folder).string());
    // The 1 is the separator. The sizes are unsigned, so without the comparison a folder longer
    // than the budget would wrap to an enormous room.
    size_t room = STAGING_PATH_BUDGET > folder_units + 1 ? STAGING_PATH_BUDGET - folder_units - 1 : 0;
    // 14 units cover the underscore, the 12-character digest and at least one stem character of a
    // shortened name.
    if (room < utf16_length(extension) + 14)
        throw StagingError("staging_root_path_too_long");

    std::string name_text = core::u32_to_utf8(name);
    if (utf16_length(name) <= room && name_text.size() <= STAGING_NAME_BYTE_LIMIT)
        return name_text;

    // The index is part of the digest, so each try yields another shortened name even when the cut
    // stem is the same. The zero byte keeps "a1" with index 1 apart from "a" with index 11.
    std::string digest = core::short_hash(base + std::string(1, '\0') + std::to_string(collision_index), 12);
    std::u32string suffix = U"_" + core::utf8_to_u32(digest) + extension;
    size_t suffix_bytes = core::u32_to_utf8(suffix).size();
    if (suffix_bytes >= STAGING_NAME_BYTE_LIMIT)
        throw StagingError("staging_root_path_too_long");
    size_t stem_units = std::max<size_t>(room - utf16_length(suffix), 1);
    // With 179 units of room and ".pdf", the suffix takes 17, leaving 162 units and 238 bytes. A
    // stem of three-byte characters then stops at 79, by the byte limit.
    std::u32string cut = cut_stem(stem, stem_units, STAGING_NAME_BYTE_LIMIT - suffix_bytes);
    if (cut.empty())
        cut = U"x";
    return core::u32_to_utf8(cut + suffix);
}

std::filesystem::path stage_file(std::filesystem::path const& folder, std::string_view file_name,
    std::string_view payload)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        throw StagingError("staging_write_failed: " + error.message());

    for (int index = 0; index < STAGING_COLLISION_ATTEMPTS; ++index) {
        std::string name = bounded_staging_file_name(folder, file_name, index);
        // Where names differ only in case a case-insensitive system would see one file.
        if (folder_has_case_variant(folder, name))
            continue;
        std::filesystem::path target = folder / name;
        // O_EXCL makes the existence check and the creation one step, so a file that appears after
        // the folder scan is not overwritten. Mode 0600 limits access to the owner.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw StagingError(std::string("staging_write_failed: ") + std::strerror(errno));
        }
        try {
            write_all(fd, payload);
        } catch (StagingError const&) {
            ::close(fd);
            ::unlink(target.c_str());
            // The descriptor is a plain int that nothing else closes, so it is closed and the
            // partial file removed before the error goes on.
            throw;
        }
        if (::close(fd) != 0) {
            // unlink may change errno, so the reason for the failed close is saved first. A close
            // can report a write error that came late, hence the file is not kept.
            int saved = errno;
            ::unlink(target.c_str());
            throw StagingError(std::string("staging_write_failed: ") + std::strerror(saved));
        }
        return target;
    }
    throw StagingError("staging_collision_limit_exceeded");
}

}
