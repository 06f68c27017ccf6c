/*
 * Streams a test tone over a socket at a steady pace. After the codec id, run_audio sleeps until a
 * packet is due, asks stop, then sends a timestamp, the payload length and the samples from
 * tone_payload. One packet counter drives the due time, the timestamp and the tone's phase, so the
 * three cannot drift apart.
 */
#include "server/audio_stream.hpp"

#include <sys/socket.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "net/sockets.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPacketTime = std::chrono::milliseconds(10);
// A reader that fell this far behind loses the sound in between, as a phone's capture would.
constexpr auto kMaxLag = std::chrono::seconds(1);

void put_le16(std::string& out, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    out += static_cast<char>(bits & 0xFF);
    out += static_cast<char>(bits >> 8);
}

}  // namespace

std::string tone_payload(std::int64_t first_frame) {
    // -12 dBFS gives 32767 * 10^(-12/20), about 8231, as the peak sample value.
    static const double amplitude = 32767.0 * std::pow(10.0, kToneDbfs / 20.0);
    std::string out;
    out.reserve(kFramesPerPacket * 4);
    for (int i = 0; i < kFramesPerPacket; ++i) {
        // The phase from the frame number modulo one period's worth keeps precision forever.
        auto n = (first_frame + i) % kAudioRate;
        double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(n) / kAudioRate;
        auto sample = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
        put_le16(out, sample);
        put_le16(out, sample);
    }
    return out;
}

void run_audio(int fd, Clock::time_point origin, std::optional<std::uint32_t> codec_id,
               const std::function<bool()>& stop) {
    std::string head;
    put_be(head, codec_id.value_or(kRawAudioCodec));
    // An overriding codec id is sent and the socket then shut down without a packet; the
    // descriptor stays open for the caller.
    if (!write_all(fd, head) || codec_id) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    auto start = Clock::now();
    std::int64_t packet = 0;
    for (;;) {
        // Counted from the start and not from the previous wake-up, so late sleeps do not add up.
        auto due = start + packet * kPacketTime;
        std::this_thread::sleep_until(due);
        if (stop()) return;
        std::string out;
        auto pts = std::chrono::duration_cast<std::chrono::microseconds>(due - origin).count();
        put_be(out, static_cast<std::uint64_t>(pts));
        put_be(out, static_cast<std::uint32_t>(kFramesPerPacket * 4));
        out += tone_payload(packet * kFramesPerPacket);
        if (!write_all(fd, out)) return;
        ++packet;
        // The counter jumps over missed packets: a lag of 1237 ms adds 123, so the next one was
        // due 7 ms ago and goes out at once.
        if (auto lag = Clock::now() - (start + packet * kPacketTime); lag > kMaxLag)
            packet += lag / kPacketTime;
    }
}

}  // namespace talvio::phone_sim
