#pragma once

// The phone's display as the server's threads share it: the drawn Screen, the size the video is
// sent at, and the requests that make the video loop act before its next tick.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "video/screen.hpp"
#include "video/video_size.hpp"

namespace talvio::phone_sim {

class Display {
  public:
    Display(std::string device_name, int width, int height, int max_size);

    Screen& screen() { return screen_; }

    // The size of the video as last announced to the computer.
    VideoSize video_size() const;
    void set_video_size(VideoSize size);
    // What the video should be for the screen as it is now.
    VideoSize wanted_video_size() const;

    // Screen pixels for a position in video pixels, given the video size the position refers
    // to; nullopt when that is not the current video size (the real server drops such events).
    std::optional<std::pair<int, int>> to_screen(int x, int y, int width, int height) const;

    // Something changed: the video loop should not wait for its next tick.
    void wake();
    void request_reset();
    // Waits until `until` or a wake; true when a reset was requested (and clears it).
    bool wait(std::chrono::steady_clock::time_point until);

  private:
    Screen screen_;
    int max_size_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool reset_ = false;
    VideoSize video_size_;
};

}  // namespace talvio::phone_sim
