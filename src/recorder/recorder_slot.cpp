#include "recorder/recorder_slot.hpp"

namespace talvio {

namespace {

// Runs write on the recording in the slot; a failed write takes the recording out and finishes it.
template <typename Write>
void offer(RecorderSlot& slot, Write write, const std::function<void(RecordingEnd)>& stopped) {
    std::unique_ptr<Recording> failed;
    std::string error;
    {
        auto held = slot.lock();
        if (!held || !**held) return;
        auto written = write(***held);
        if (written) return;
        failed = std::move(**held);
        error = written.error();
    }
    // Finishing writes the file's index; do it outside the lock, as the slot is free again.
    stopped(failed->finish(error));
}

}  // namespace

void offer_video(RecorderSlot& slot, const VideoFrame& frame,
                 const std::function<void(RecordingEnd)>& stopped) {
    offer(
        slot, [&](Recording& r) { return r.write_video(frame); }, stopped);
}

void offer_audio(RecorderSlot& slot, std::uint64_t pts, std::span<const std::uint8_t> frames,
                 const std::function<void(RecordingEnd)>& stopped) {
    offer(
        slot, [&](Recording& r) { return r.write_audio(pts, frames); }, stopped);
}

void stop_recording_in(RecorderSlot& slot, const std::function<void(RecordingEnd)>& stopped) {
    std::unique_ptr<Recording> running;
    {
        auto held = slot.lock();
        if (!held || !**held) return;
        running = std::move(**held);
    }
    stopped(running->finish(std::nullopt));
}

}  // namespace talvio
