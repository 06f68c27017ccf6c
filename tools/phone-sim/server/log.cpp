/*
 * Formats a log line in full and writes it with one write_all call. The level is a single atomic,
 * so threads may change and read it without a lock.
 */
#include "server/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "net/sockets.hpp"

namespace talvio::phone_sim {
namespace {

std::atomic<LogLevel> current{LogLevel::info};

void write_line(int fd, LogLevel level, std::string_view label, std::string_view message) {
    // Levels compare by their order in the enum: at warn, info is dropped while warn and error
    // pass.
    if (level < current.load()) return;
    write_all(fd, fmt::format("{}: {}\n", label, message));
}

}  // namespace

void set_log_level(LogLevel level) {
    current = level;
}

void log_info(std::string_view message) {
    write_line(STDOUT_FILENO, LogLevel::info, "INFO", message);
}

void log_warn(std::string_view message) {
    write_line(STDERR_FILENO, LogLevel::warn, "WARN", message);
}

void log_error(std::string_view message) {
    write_line(STDERR_FILENO, LogLevel::error, "ERROR", message);
}

void log_exception(std::string_view exception_class, std::string_view message) {
    // No level is above error, so this heading is never filtered out and the unfiltered line below
    // does not stand alone.
    log_error("Exception on thread Thread[main,5,main]");
    write_all(STDERR_FILENO, fmt::format("{}: {}\n", exception_class, message));
}

void log_raw(std::string_view line) {
    write_all(STDERR_FILENO, fmt::format("{}\n", line));
}

}  // namespace talvio::phone_sim
