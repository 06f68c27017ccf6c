/*
 * Shares the video size and wake-up requests between the server's threads. The mutex guards that
 * size and the two request flags; wake and request_reset set flags and signal, and wait consumes
 * them. The screen is used outside this lock.
 */
#include "server/display.hpp"

#include <utility>

namespace talvio::phone_sim {

Display::Display(std::string device_name, int width, int height, int max_size)
    : screen_(std::move(device_name), width, height), max_size_(max_size) {
    video_size_ = wanted_video_size();
}

VideoSize Display::video_size() const {
    std::lock_guard lock(mutex_);
    return video_size_;
}

void Display::set_video_size(VideoSize size) {
    std::lock_guard lock(mutex_);
    video_size_ = size;
}

VideoSize Display::wanted_video_size() const {
    return fit_within({screen_.width(), screen_.height()}, max_size_);
}

std::optional<std::pair<int, int>> Display::to_screen(int x, int y, int width, int height) const {
    auto video = video_size();
    // The checks for positive sizes keep scale from dividing by zero.
    if (width != video.width || height != video.height || width <= 0 || height <= 0)
        return std::nullopt;
    auto scale = [](int position, int from, int to) {
        // Widened so the product cannot overflow: x 100 in a 720 wide video on a 1080 wide screen
        // gives 100 * 1080 / 720 = 150.
        return static_cast<int>(static_cast<long long>(position) * to / from);
    };
    return std::pair{scale(x, width, screen_.width()), scale(y, height, screen_.height())};
}

void Display::wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
}

void Display::request_reset() {
    std::lock_guard lock(mutex_);
    reset_ = woken_ = true;
    changed_.notify_all();
}

bool Display::wait(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // A wake that came before this call is still held in woken_, so the wait returns at once;
    // several such wakes count as one.
    changed_.wait_until(lock, until, [this] { return woken_; });
    woken_ = false;
    return std::exchange(reset_, false);
}

}  // namespace talvio::phone_sim
