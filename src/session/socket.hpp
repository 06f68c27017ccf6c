#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// The system's socket: a descriptor, or Winsock's SOCKET.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

// Shuts a connection down both ways, waking a thread blocked on it; the socket stays open.
void shutdown_socket(NativeSocket socket);

// write_all's error when a send timeout passed without room for the bytes.
inline constexpr std::string_view kTimedOut = "timed out";

// A TCP connection on the loopback address. Closing happens when it goes; a second handle made
// with duplicate() can shut the connection down while another thread is blocked reading it.
class Socket {
  public:
    Socket() = default;
    explicit Socket(NativeSocket fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    static std::expected<Socket, std::string> connect_loopback(std::uint16_t port);

    bool valid() const { return fd_ != kNoSocket; }
    NativeSocket fd() const { return fd_; }

    std::expected<Socket, std::string> duplicate() const;
    // Zero clears the timeout.
    std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds timeout);
    std::expected<void, std::string> set_send_timeout(std::chrono::milliseconds timeout);
    void set_no_delay();
    void shutdown_both();

    // Some bytes (0 at the end of the stream), or the system's error text.
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into);
    // Exactly this many bytes; an early end reads "failed to fill whole buffer".
    std::expected<void, std::string> read_exact(std::span<std::uint8_t> into);
    // All bytes; a write that takes none reads "failed to write whole buffer".
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);

  private:
    NativeSocket fd_ = kNoSocket;
};

// A port on 127.0.0.1 that was free a moment ago: the system picks it for a listener that is
// closed again at once, so nothing reserves it.
std::expected<std::uint16_t, std::string> pick_free_port();

// Reads a socket through a buffer, for streams of many small reads.
class BufferedReader {
  public:
    BufferedReader(Socket& socket, std::size_t capacity) : socket_(socket), buffer_(capacity) {}

    std::expected<void, std::string> read_exact(std::span<std::uint8_t> into);
    // Appends exactly `count` bytes to `into`, which grows as they arrive rather than by the
    // whole count at once: an announced size costs no memory before its bytes come.
    std::expected<void, std::string> read_append(std::vector<std::uint8_t>& into,
                                                 std::size_t count);

  private:
    Socket& socket_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace talvio
