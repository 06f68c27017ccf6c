#pragma once

// The video socket in replay mode (a phone's "replay" in the scenario): the same packets as the
// live stream (video_stream.hpp), but the pictures come from a pre-encoded clip sent at a set
// rate, so a benchmark measures the computer's side and not the simulator's encoder. The clip
// loops; a reset sends the configuration again and restarts from its first (key) picture;
// rotation changes nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "server/display.hpp"
#include "server/video_packets.hpp"
#include "video/clip.hpp"

namespace talvio::phone_sim {

// The clip file cut into pictures; nullopt after an ERROR line naming the file and the reason.
std::optional<Clip> load_clip(const std::filesystem::path& file);

struct ReplaySettings {
    VideoSize size;  // the clip's, announced as is
    int fps = 60;
    std::optional<int> cut_after;  // packets sent before the stream is cut mid-packet
};

class ReplayStream {
  public:
    using Clock = std::chrono::steady_clock;

    // `origin` is time zero of the presentation times, shared with the sound.
    ReplayStream(int fd, Display& display, Clock::time_point origin, const Clip& clip,
                 ReplaySettings settings);

    // Streams until the computer goes away or `stop` says so (0), or the stream is cut (1).
    int run(const std::function<bool()>& stop);

  private:
    int fd_;
    Display& display_;
    Clock::time_point origin_;
    const Clip& clip_;
    ReplaySettings settings_;
    VideoPackets packets_;
};

}  // namespace talvio::phone_sim
