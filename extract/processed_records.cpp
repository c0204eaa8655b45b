/*
 * Loads and saves one JSON object, with inspect() sorting the path into missing, valid, unreadable
 * or unparseable for both. A file that does not hold an object is renamed by set_aside() before
 * new content takes its name. When that rename fails, load() only logs it, while save() lets the
 * failure out before writing.
 */
#include "extract/processed_records.h"

#include "core/atomic_file.h"
#include "core/failure.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "extract/file_placement.h"

#include <date/date.h>

#include <chrono>
#include <string>

namespace fs = std::filesystem;

namespace tallywick::extract {

ProcessedRecordsFile::ProcessedRecordsFile(fs::path path)
    : m_path(std::move(path))
{
}

ProcessedRecordsFile ProcessedRecordsFile::in_directory(fs::path const& directory)
{
    return ProcessedRecordsFile(directory / PROCESSED_RECORDS_FILE_NAME);
}

ProcessedRecordsFile::State ProcessedRecordsFile::inspect(core::Json* parsed) const
{
    std::error_code ec;
    // An error while checking is not taken as absence, so save() will try to move the file aside
    // instead of writing over it.
    if (!fs::exists(m_path, ec))
        return ec ? State::Unreadable : State::Missing;
    std::string text;
    try {
        text = core::read_file(m_path);
    } catch (core::Failure const&) {
        return State::Unreadable;
    }
    try {
        core::Json value = core::parse_json(text);
        // Well-formed JSON such as [] or 3 counts as unparseable too, because callers look records
        // up by key.
        if (!value.is_object())
            return State::Unparseable;
        if (parsed)
            *parsed = std::move(value);
        return State::Valid;
    } catch (core::Failure const&) {
        return State::Unparseable;
    }
}

void ProcessedRecordsFile::set_aside()
{
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The time goes down to whole seconds, so two files set aside within one second differ only in
    // the random suffix.
    std::string base = m_path.filename().string() + ".corrupt-" + date::format("%Y%m%dT%H%M%S", now);
    for (int attempt = 0; attempt < 20; ++attempt) {
        fs::path aside = m_path.parent_path() / (base + "-" + core::random_hex(2));
        try {
            // False leads to another try with a new suffix, up to 20 in all; a filesystem error
            // ends the loop at once.
            if (rename_without_replacing(m_path, aside)) {
                m_last_set_aside = aside;
                core::log_warning("Unreadable processed records set aside as " + aside.filename().string());
                return;
            }
        } catch (fs::filesystem_error const& error) {
            throw core::Failure("ProcessedRecordsError", "PROCESSED_RECORDS_SET_ASIDE_FAILED", "",
                std::string("cannot set aside unreadable processed records: ") + error.code().message());
        }
    }
    throw core::Failure("ProcessedRecordsError", "PROCESSED_RECORDS_SET_ASIDE_FAILED", "",
        "no free name to set aside unreadable processed records");
}

core::Json ProcessedRecordsFile::load()
{
    core::Json records = core::Json::object();
    switch (inspect(&records)) {
    case State::Valid:
        return records;
    case State::Unparseable:
        try {
            set_aside();
        } catch (core::Failure const& failure) {
            // Still unparseable: save() will refuse to write over it.
            core::log_warning(failure.text());
        }
        return core::Json::object();
    case State::Missing:
    // An unreadable file stays in place here and is moved only by save(), so an empty result does
    // not prove there is no history.
    case State::Unreadable:
        return core::Json::object();
    }
    return core::Json::object();
}

void ProcessedRecordsFile::save(core::Json const& records)
{
    if (!records.is_object())
        throw core::InvalidArgument("processed records must be a mapping");
    // The file is inspected again because it may have changed since load(), or load() may never
    // have been called.
    State state = inspect(nullptr);
    if (state == State::Unreadable || state == State::Unparseable)
        set_aside();
    core::write_json_atomic(m_path, records, 2);
}

bool is_duplicate(std::string_view code, std::string_view number, core::Json const& records)
{
    // Without this check, invoices lacking both values would share the key "_" and pass for
    // duplicates of each other. One empty part is accepted: no code with number 345 gives "_345".
    if (code.empty() && number.empty())
        return false;
    if (!records.is_object())
        return false;
    std::string key = std::string(code) + "_" + std::string(number);
    return records.contains(key);
}

}
