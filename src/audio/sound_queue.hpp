#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/guarded.hpp"

namespace talvio {

struct StereoFrame {
    float left = 0, right = 0;
};

// The jitter buffer between the network and the sound device: frames in arrival order. It grows
// when a push finds it full, and a push that leaves it longer than 150 ms cuts it to the newest
// 40 ms, which bounds the delay it adds.
class SoundQueue {
  public:
    static constexpr std::size_t kCapacity = 14400;    // 300 ms at 48 kHz
    static constexpr std::size_t kStartFrames = 1920;  // 40 ms
    static constexpr std::size_t kTrimAbove = 7200;    // 150 ms
    static constexpr std::size_t kTrimTo = 1920;       // 40 ms

    explicit SoundQueue(std::size_t capacity = kCapacity) : ring_(capacity) {}

    // Appends the whole 4-byte frames of a raw packet (two signed 16-bit little-endian samples
    // each), as floats. Runs on the audio thread, so the device callback never converts integers.
    void push_packet(std::span<const std::uint8_t> payload);

    // Takes the oldest frame; false when empty. Never allocates.
    bool pop(StereoFrame& frame);
    std::size_t size() const { return size_; }

  private:
    void push(StereoFrame frame);
    void drop_oldest(std::size_t count);

    std::vector<StereoFrame> ring_;
    std::size_t head_ = 0;  // index of the oldest frame
    std::size_t size_ = 0;
};

using SharedSoundQueue = Guarded<SoundQueue>;

inline std::shared_ptr<SharedSoundQueue> make_sound_queue() {
    return std::make_shared<SharedSoundQueue>("sound queue lock poisoned");
}

}  // namespace talvio
