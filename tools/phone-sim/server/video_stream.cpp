#include "server/video_stream.hpp"

#include "net/sockets.hpp"
#include "server/log.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {
namespace {

constexpr std::uint64_t kSizeFlag = 1ULL << 63;
constexpr std::uint64_t kConfigFlag = 1ULL << 62;
constexpr std::uint64_t kKeyFlag = 1ULL << 61;
// An unchanged screen still sends this often, as a phone's encoder repeats frames.
constexpr auto kRepeatAfter = std::chrono::milliseconds(200);

std::string packet(std::uint64_t header, const std::uint8_t* payload, std::size_t size) {
    std::string out;
    out.reserve(12 + size);
    put_be(out, header);
    put_be(out, static_cast<std::uint32_t>(size));
    out.append(reinterpret_cast<const char*>(payload), size);
    return out;
}

}  // namespace

VideoStream::VideoStream(int fd, Display& display, Clock::time_point origin, VideoSettings settings)
    : fd_(fd), display_(display), origin_(origin), settings_(settings) {}

std::int64_t VideoStream::pts_now() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin_).count();
}

bool VideoStream::send(std::string bytes) {
    if (settings_.cut_after && sent_ >= *settings_.cut_after) {
        write_all(fd_, bytes.data(), bytes.size() / 2);
        log_error(
            "Encoding error: android.media.MediaCodec$CodecException: Error 0xffffffc3 "
            "(the stream was cut)");
        cut_ = true;
        return false;
    }
    ++sent_;
    return write_all(fd_, bytes);
}

bool VideoStream::send_size(VideoSize size) {
    std::string out;
    // The size packet's width sits in the low half of the header word, its height in the
    // length field, and nothing follows.
    put_be(out, kSizeFlag | static_cast<std::uint32_t>(size.width));
    put_be(out, static_cast<std::uint32_t>(size.height));
    return send(std::move(out));
}

bool VideoStream::send_config(const std::vector<std::uint8_t>& config) {
    return send(packet(kConfigFlag, config.data(), config.size()));
}

bool VideoStream::send_frame(const Packet& frame) {
    std::uint64_t header = static_cast<std::uint64_t>(frame.pts_us) & ((1ULL << 61) - 1);
    if (frame.key) header |= kKeyFlag;
    return send(packet(header, frame.annexb.data(), frame.annexb.size()));
}

int VideoStream::run(const std::function<bool()>& stop) {
    int fps = settings_.fps > 0 ? settings_.fps : 60;
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
    VideoSize size = display_.wanted_video_size();
    H264Encoder encoder(size.width, size.height, fps, settings_.bit_rate);
    display_.set_video_size(size);
    auto ended = [&] { return cut_ ? 1 : 0; };
    if (!send_size(size) || !send_config(encoder.config())) return ended();

    Frame frame;
    auto next = Clock::now();
    auto last_frame = Clock::time_point::min();
    bool force = true;
    for (;;) {
        bool reset = display_.wait(next);
        if (stop() || peer_gone(fd_)) return 0;
        if (auto wanted = display_.wanted_video_size(); wanted != size) {
            size = wanted;
            encoder.restart(size.width, size.height);
            display_.set_video_size(size);
            if (!send_size(size) || !send_config(encoder.config())) return ended();
            force = true;
        } else if (reset) {
            encoder.restart();
            if (!send_config(encoder.config())) return ended();
            force = true;
        }
        auto now = Clock::now();
        if (now < next && !force) continue;  // woken early for nothing that needs a frame
        auto wall = std::chrono::system_clock::now();
        if (force || display_.screen().dirty(wall) || now - last_frame >= kRepeatAfter) {
            display_.screen().draw(frame, wall);
            for (const auto& packet : encoder.encode(frame, pts_now()))
                if (!send_frame(packet)) return ended();
            last_frame = now;
            force = false;
        }
        next += interval;
        if (next < now) next = now + interval;
    }
}

}  // namespace talvio::phone_sim
