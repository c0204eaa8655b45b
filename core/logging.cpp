/*
 * Formats one line per call at Info or above and hands it to the installed sink, or to standard
 * error when none is set, with one mutex guarding both the sink and the output.
 */
#include "core/logging.h"

#include "core/time_format.h"

#include <cstdio>
#include <mutex>

namespace tallywick::core {

static std::mutex g_log_mutex;
static LogSink g_sink;

std::string_view level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

void set_log_sink(LogSink sink)
{
    std::lock_guard lock(g_log_mutex);
    g_sink = std::move(sink);
}

void log(LogLevel level, std::string_view message)
{
    if (level == LogLevel::Debug)
        return;
    std::string line = local_log_timestamp() + " - " + std::string(level_name(level)) + " - " + std::string(message);
    // The sink runs while this non-recursive mutex is held, so a sink must not call log or
    // set_log_sink itself.
    std::lock_guard lock(g_log_mutex);
    if (g_sink) {
        g_sink(level, line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

}
