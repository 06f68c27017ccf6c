/*
 * Frames the video socket's packets and passes them all through one send, which counts them and
 * can cut the stream on purpose. Size, configuration and frame packets count alike towards that
 * limit. After a false result, ended() tells a cut from a lost connection.
 */
#include "server/video_packets.hpp"

#include "net/sockets.hpp"
#include "server/log.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {
namespace {

constexpr std::uint64_t kSizeFlag = 1ULL << 63;
constexpr std::uint64_t kConfigFlag = 1ULL << 62;
constexpr std::uint64_t kKeyFlag = 1ULL << 61;

std::string packet(std::uint64_t header, std::span<const std::uint8_t> payload) {
    std::string out;
    // Eight bytes of header word and four of length.
    out.reserve(12 + payload.size());
    put_be(out, header);
    put_be(out, static_cast<std::uint32_t>(payload.size()));
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return out;
}

}  // namespace

bool VideoPackets::send(std::string bytes) {
    // With cut_after 2, the size and the configuration go out whole; a first frame with 100 bytes
    // of payload makes 112 bytes, of which 56 are sent.
    if (cut_after_ && sent_ >= *cut_after_) {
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

bool VideoPackets::send_size(VideoSize size) {
    std::string out;
    // The size packet's width sits in the low half of the header word, its height in the
    // length field, and nothing follows.
    put_be(out, kSizeFlag | static_cast<std::uint32_t>(size.width));
    put_be(out, static_cast<std::uint32_t>(size.height));
    return send(std::move(out));
}

bool VideoPackets::send_config(std::span<const std::uint8_t> config) {
    return send(packet(kConfigFlag, config));
}

bool VideoPackets::send_frame(std::span<const std::uint8_t> annexb, bool key, std::int64_t pts_us) {
    // Masking to 61 bits keeps the time from ever setting one of the three flag bits above it.
    std::uint64_t header = static_cast<std::uint64_t>(pts_us) & ((1ULL << 61) - 1);
    if (key) header |= kKeyFlag;
    return send(packet(header, annexb));
}

}  // namespace talvio::phone_sim
