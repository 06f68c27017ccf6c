#pragma once

// The video socket's framing, shared by the live and the replayed stream: a 12-byte header (the
// size flag, or the config and key flags above a 61-bit presentation time; then a length) and
// the payload. It also carries the cutVideoAfter quirk, which counts these packets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "video/video_size.hpp"

namespace talvio::phone_sim {

class VideoPackets {
  public:
    VideoPackets(int fd, std::optional<int> cut_after) : fd_(fd), cut_after_(cut_after) {}

    // Each is false when the computer went away or the stream was cut.
    bool send_size(VideoSize size);
    bool send_config(std::span<const std::uint8_t> config);
    bool send_frame(std::span<const std::uint8_t> annexb, bool key, std::int64_t pts_us);

    // The server's exit status once a send failed: 1 when the stream was cut, else 0.
    int ended() const { return cut_ ? 1 : 0; }

  private:
    bool send(std::string bytes);

    int fd_;
    std::optional<int> cut_after_;
    int sent_ = 0;
    bool cut_ = false;
};

// Microseconds since `origin`, time zero of the presentation times.
inline std::int64_t pts_since(std::chrono::steady_clock::time_point origin) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 origin)
        .count();
}

}  // namespace talvio::phone_sim
