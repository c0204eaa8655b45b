/*
 * Writes each event as one time-stamped JSON line. append() builds the path and absorbs failures,
 * while write_line() builds the line and may throw. One mutex serves all instances, so threads
 * writing to the same stream take turns.
 */
#include "mail/diagnostic_streams.h"

#include "core/atomic_file.h"
#include "core/logging.h"

#include <ctime>
#include <mutex>

namespace tallywick::mail {

namespace {

std::mutex& diagnostics_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string local_timestamp_seconds()
{
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    // The reentrant form fills the local tm; this runs before the lock is taken, so a shared
    // buffer could be overwritten by another thread.
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}

DiagnosticStreams::DiagnosticStreams(std::filesystem::path monitoring_dir)
    : m_monitoring_dir(std::move(monitoring_dir))
{
    // Empty stays empty because append() reads it as switched off. An absolute path keeps the
    // files in place if the working directory changes later.
    if (!m_monitoring_dir.empty())
        m_monitoring_dir = std::filesystem::absolute(m_monitoring_dir);
}

void DiagnosticStreams::append(std::string_view file_name, core::Json const& event) const noexcept
{
    if (m_monitoring_dir.empty())
        return;
    // Best-effort diagnostics: nothing a write raises, not even a failing warning, may
    // reach the mail work.
    try {
        std::filesystem::path path = m_monitoring_dir / std::string(file_name);
        try {
            write_line(path, event);
        } catch (std::exception const& error) {
            core::log_warning("Failed to append monitoring event " + path.string() + ": " + error.what());
        }
    } catch (...) {
    }
}

void DiagnosticStreams::write_line(std::filesystem::path const& path, core::Json const& event) const
{
    core::Json line = core::Json::object();
    line["ts"] = local_timestamp_seconds();
    if (event.is_object()) {
        for (auto const& [key, value] : event.items()) {
            // An event's own "ts" is dropped so that the stamp made here stands.
            if (key != "ts")
                line[key] = value;
        }
    } else {
        line["value"] = event;
    }
    std::lock_guard lock(diagnostics_mutex());
    // Repeated on each write, so a folder removed during the run is made again.
    std::filesystem::create_directories(m_monitoring_dir);
    core::append_line(path, core::dump_json(line, -1));
}

}
