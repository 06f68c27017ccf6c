#pragma once

// The computer's side of a mirroring session, written from the wire format alone: loopback TCP
// connections through the tunnel, the handshake as Talvio does it, video packets, control bytes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvio::sim_testing {

using std::chrono::milliseconds;

class Connection {
  public:
    // nullopt when the connection is refused.
    static std::optional<Connection> open(int port);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class Read { ok, closed, timeout };
    // Exactly `size` bytes, unless the peer closes or the deadline passes first.
    Read read(std::string& out, std::size_t size, milliseconds deadline);
    // The same, throwing std::runtime_error with `what` unless all bytes came.
    std::string take(std::size_t size, std::string_view what,
                     milliseconds deadline = std::chrono::seconds(20));
    void write(std::string_view bytes);
    // Discards what arrives until the peer closes; false when it has not within the deadline.
    bool wait_closed(milliseconds deadline);
    int fd() const { return fd_; }

  private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct VideoPacket {
    bool size = false, config = false, key = false;
    std::uint64_t pts = 0;
    std::uint32_t width = 0, height = 0;  // size packets
    std::string payload;
};

VideoPacket read_video_packet(Connection& video, milliseconds deadline = std::chrono::seconds(20));

struct Mirror {
    Connection video;
    std::optional<Connection> audio, control;
    std::string name;
    std::uint32_t codec = 0;
};

// Connects until a connection brings the ready byte within 1.5 s (retrying every 100 ms, as
// Talvio does), then the audio and control connections, then reads the device name and codec.
Mirror connect_mirror(int port, bool audio = true, bool control = true,
                      milliseconds deadline = std::chrono::seconds(30));
// Only the first part: the video connection once its ready byte came.
Connection connect_ready(int port, milliseconds deadline = std::chrono::seconds(30));

std::string be32(std::uint32_t value);
std::string be64(std::uint64_t value);
std::uint32_t read_be32(std::string_view bytes);
std::uint64_t read_be64(std::string_view bytes);

}  // namespace talvio::sim_testing
