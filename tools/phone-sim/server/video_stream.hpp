#pragma once

// The video socket after the handshake: a video-size packet, the H.264 configuration, then
// frames of the drawn screen, paced at the asked frame rate; a new size packet, configuration
// and key frame when the phone turns, a new configuration and key frame on a reset.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "server/display.hpp"
#include "server/video_packets.hpp"
#include "video/encoder.hpp"

namespace talvio::phone_sim {

struct VideoSettings {
    int fps = 60;
    int bit_rate = 8'000'000;
    std::optional<int> cut_after;  // packets sent before the stream is cut mid-packet
};

class VideoStream {
  public:
    using Clock = std::chrono::steady_clock;

    // `origin` is time zero of the presentation times, shared with the sound.
    VideoStream(int fd, Display& display, Clock::time_point origin, VideoSettings settings);

    // Streams until the computer goes away or `stop` says so (0), or the stream is cut (1).
    // Throws EncoderError when the encoder cannot be made.
    int run(const std::function<bool()>& stop);

  private:
    int fd_;
    Display& display_;
    Clock::time_point origin_;
    VideoSettings settings_;
    VideoPackets packets_;
};

}  // namespace talvio::phone_sim
