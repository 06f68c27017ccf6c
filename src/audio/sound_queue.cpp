/*
 * Keeps stereo frames in a ring that starts at head_ and wraps; push_packet fills it and pop
 * empties it. The class takes no lock itself, so threads share it through SharedSoundQueue.
 */
#include "audio/sound_queue.hpp"

namespace talvio {

void SoundQueue::push_packet(std::span<const std::uint8_t> payload) {
    constexpr float kScale = 1.0f / 32768.0f;
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
        auto left = static_cast<std::int16_t>(payload[i] | (payload[i + 1] << 8));
        auto right = static_cast<std::int16_t>(payload[i + 2] | (payload[i + 3] << 8));
        push({left * kScale, right * kScale});
    }
    // 7201 frames lose the oldest 5281 and keep 1920; exactly 7200 stay.
    if (size_ > kTrimAbove) drop_oldest(size_ - kTrimTo);
}

void SoundQueue::push(StereoFrame frame) {
    if (size_ == ring_.size()) {
        // Grow, keeping the frames in order from the start of the new ring.
        std::vector<StereoFrame> bigger(ring_.size() * 2 + 1);
        // With head_ 2 in a full ring of 4, slots 2, 3, 0, 1 become 0 to 3.
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
        ring_ = std::move(bigger);
        head_ = 0;
    }
    ring_[(head_ + size_) % ring_.size()] = frame;
    ++size_;
}

void SoundQueue::drop_oldest(std::size_t count) {
    head_ = (head_ + count) % ring_.size();
    size_ -= count;
}

bool SoundQueue::pop(StereoFrame& frame) {
    if (size_ == 0) return false;
    frame = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return true;
}

}  // namespace talvio
