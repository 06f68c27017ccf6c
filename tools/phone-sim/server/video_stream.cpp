/*
 * Draws the phone's screen, encodes it and sends the result at the asked rate. Each turn of run
 * waits on the display until the next slot, then handles a changed size or a reset, and only then
 * decides whether a picture is due. A restart of the encoder sets `force`, so that its new
 * configuration is followed by a picture at once, even before the slot or on an unchanged screen.
 */
#include "server/video_stream.hpp"

#include "net/sockets.hpp"

namespace talvio::phone_sim {
namespace {

// An unchanged screen still sends this often, as a phone's encoder repeats frames.
constexpr auto kRepeatAfter = std::chrono::milliseconds(200);

}  // namespace

VideoStream::VideoStream(int fd, Display& display, Clock::time_point origin, VideoSettings settings)
    : fd_(fd),
      display_(display),
      origin_(origin),
      settings_(settings),
      packets_(fd, settings.cut_after) {}

int VideoStream::run(const std::function<bool()>& stop) {
    int fps = settings_.fps > 0 ? settings_.fps : 60;
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
    VideoSize size = display_.wanted_video_size();
    H264Encoder encoder(size.width, size.height, fps, settings_.bit_rate);
    display_.set_video_size(size);
    auto ended = [&] { return packets_.ended(); };
    if (!packets_.send_size(size) || !packets_.send_config(encoder.config())) return ended();

    Frame frame;
    auto next = Clock::now();
    // Never used in the age test below: `force` is true on the first turn and short-circuits it,
    // and that turn sets a real time.
    auto last_frame = Clock::time_point::min();
    bool force = true;
    for (;;) {
        bool reset = display_.wait(next);
        if (stop() || peer_gone(fd_)) return 0;
        // Tested before `reset`, because a restart at the new size also does what a reset asks
        // for.
        if (auto wanted = display_.wanted_video_size(); wanted != size) {
            size = wanted;
            encoder.restart(size.width, size.height);
            display_.set_video_size(size);
            if (!packets_.send_size(size) || !packets_.send_config(encoder.config()))
                return ended();
            force = true;
        } else if (reset) {
            encoder.restart();
            if (!packets_.send_config(encoder.config())) return ended();
            force = true;
        }
        auto now = Clock::now();
        if (now < next && !force) continue;  // woken early for nothing that needs a frame
        auto wall = std::chrono::system_clock::now();
        if (force || display_.screen().dirty(wall) || now - last_frame >= kRepeatAfter) {
            display_.screen().draw(frame, wall);
            for (const auto& packet : encoder.encode(frame, pts_since(origin_)))
                if (!packets_.send_frame(packet.annexb, packet.key, packet.pts_us)) return ended();
            last_frame = now;
            force = false;
        }
        next += interval;
        // Slots missed through slow drawing or encoding are skipped rather than caught up.
        if (next < now) next = now + interval;
    }
}

}  // namespace talvio::phone_sim
