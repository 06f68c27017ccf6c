#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/guarded.hpp"

namespace talvio {

// One frame of the phone's video as the relay hands it to a recording.
struct VideoFrame {
    std::span<const std::uint8_t> payload;
    bool key = false;
    std::uint64_t pts = 0;                 // microseconds on the phone's clock
    std::span<const std::uint8_t> config;  // the stream's current parameter sets
    std::uint32_t width = 0, height = 0;
};

// How a recording ended: the files written, in order, and what stopped it early if anything did.
struct RecordingEnd {
    std::vector<std::string> paths;
    std::optional<std::string> error;
};

// A running recording of one session, fed by the session's video and sound threads.
class Recording {
  public:
    virtual ~Recording() = default;
    virtual std::expected<void, std::string> write_video(const VideoFrame& frame) = 0;
    // Whole stereo frames of 16-bit little-endian sound at 48 kHz, stamped on the phone's clock.
    virtual std::expected<void, std::string> write_audio(std::uint64_t pts,
                                                         std::span<const std::uint8_t> frames) = 0;
    // Finishes the files. `error` is the failure that ended the recording, if one did.
    virtual RecordingEnd finish(std::optional<std::string> error) = 0;
};

// A session's place for its recording; shared by the video relay, the sound thread, the
// recording commands and the session stop.
using RecorderSlot = Guarded<std::unique_ptr<Recording>>;

inline std::shared_ptr<RecorderSlot> make_recorder_slot() {
    return std::make_shared<RecorderSlot>("recorder lock poisoned");
}

// Hands a frame to the running recording, if there is one. A recording that fails to write is
// taken out of the slot, finished, and reported; the caller goes on.
void offer_video(RecorderSlot& slot, const VideoFrame& frame,
                 const std::function<void(RecordingEnd)>& stopped);

// Hands sound to the running recording, if there is one, likewise.
void offer_audio(RecorderSlot& slot, std::uint64_t pts, std::span<const std::uint8_t> frames,
                 const std::function<void(RecordingEnd)>& stopped);

// Finishes the running recording, if there is one, and reports it.
void stop_recording_in(RecorderSlot& slot, const std::function<void(RecordingEnd)>& stopped);

}  // namespace talvio
