#pragma once

// The server's log as the real one writes it: "INFO: ..." lines on standard output, "WARN: ..."
// and "ERROR: ..." on standard error, each line written whole, filtered by log_level.

#include <string_view>

namespace talvio::phone_sim {

enum class LogLevel { verbose, debug, info, warn, error };

void set_log_level(LogLevel level);
void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_error(std::string_view message);
// What an uncaught Java exception leaves in the log, e.g.
// ("java.lang.IllegalArgumentException", "Unknown server option: x").
void log_exception(std::string_view exception_class, std::string_view message);
// A line written as it is, on standard error, whatever the level (the Java runtime's own).
void log_raw(std::string_view line);

}  // namespace talvio::phone_sim
