#include "recorder/recorder_slot.hpp"

namespace talvio {

void offer_video(RecorderSlot& slot, const VideoFrame& frame,
                 const std::function<void(RecordingEnd)>& stopped) {
    std::unique_ptr<Recording> failed;
    std::string error;
    {
        auto held = slot.lock();
        if (!held || !**held) return;
        auto written = (**held)->write_video(frame);
        if (written) return;
        failed = std::move(**held);
        error = written.error();
    }
    // Finishing writes the file's index; do it outside the lock, as the slot is free again.
    stopped(failed->finish(error));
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
