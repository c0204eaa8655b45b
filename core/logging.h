#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tallywick::core {

enum class LogLevel { Debug, Info, Warning, Error };

// Diagnostic log of the process: "local time - LEVEL - message", INFO and above.
// Callers pass URLs only in log-safe form and never secrets.
void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
inline void log_warning(std::string_view m) { log(LogLevel::Warning, m); }
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }
inline void log_debug(std::string_view m) { log(LogLevel::Debug, m); }

std::string_view level_name(LogLevel level);

// Replaces where lines go (standard error by default); for tests and the worker.
using LogSink = std::function<void(LogLevel, std::string const& line)>;
void set_log_sink(LogSink sink);

}
