#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tallywick::extract {

inline constexpr std::string_view PROCESSED_RECORDS_FILE_NAME = "processed_records.json";

// The processed-records file: one JSON object (UTF-8, non-ASCII kept, indent 2). Its
// keys and values belong to the run's history; this only reads and writes it safely.
class ProcessedRecordsFile {
public:
    explicit ProcessedRecordsFile(std::filesystem::path path);
    // processed_records.json directly in the directory.
    static ProcessedRecordsFile in_directory(std::filesystem::path const& directory);

    // The parsed mapping; empty when the file is missing, unreadable or not a JSON
    // object. A file that exists but does not hold a JSON object is first renamed
    // aside ("processed_records.json.corrupt-<time>-<hex>") so it is never lost.
    core::Json load();

    // Writes the mapping atomically (temporary sibling, then rename). An existing file
    // that cannot be read or parsed is renamed aside first; when that fails nothing
    // is written and core::Failure is thrown. Throws core::InvalidArgument when the
    // records are not a mapping.
    void save(core::Json const& records);

    std::filesystem::path const& path() const { return m_path; }
    // Where the last unreadable file was put, if any.
    std::optional<std::filesystem::path> const& last_set_aside() const { return m_last_set_aside; }

private:
    enum class State { Missing, Valid, Unreadable, Unparseable };
    State inspect(core::Json* parsed) const;
    void set_aside();

    std::filesystem::path m_path;
    std::optional<std::filesystem::path> m_last_set_aside;
};

// False when code and number are both empty; else whether "{code}_{number}" is a key
// of the records.
bool is_duplicate(std::string_view code, std::string_view number, core::Json const& records);

}
