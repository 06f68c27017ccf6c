#pragma once

// The few socket operations the simulator needs: loopback TCP listeners, Linux abstract Unix
// sockets (where the phone's servers listen), Unix sockets on a path, and whole reads and writes.
// Failures come back as the errno value.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/unique_fd.hpp"

namespace talvio::phone_sim {

// On 127.0.0.1; port 0 lets the system choose.
std::expected<UniqueFd, int> listen_tcp_loopback(int port);
int local_port(int fd);

std::expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog = 8);
std::expected<UniqueFd, int> connect_abstract(std::string_view name);
// Without waiting: EAGAIN when the listener's backlog is full. The socket it gives blocks.
std::expected<UniqueFd, int> connect_abstract_now(std::string_view name);

std::expected<UniqueFd, int> listen_unix_path(const std::filesystem::path& path);
std::expected<UniqueFd, int> connect_unix_path(const std::filesystem::path& path);

// Accepts one connection, waiting at most `wait` (nullopt: no connection yet).
std::expected<std::optional<UniqueFd>, int> accept_within(int listener,
                                                          std::chrono::milliseconds wait);

// Writes everything, never raising SIGPIPE; false when the peer is gone.
bool write_all(int fd, const void* data, std::size_t size);
inline bool write_all(int fd, std::string_view text) {
    return write_all(fd, text.data(), text.size());
}
// Reads exactly `size` bytes; false on an error or an early end.
bool read_exact(int fd, void* data, std::size_t size);
// One line without its '\n', within the deadline; nullopt on timeout, error or end.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds deadline);
// Whether the peer has closed its side (or the connection failed), without waiting.
bool peer_gone(int fd);

}  // namespace talvio::phone_sim
