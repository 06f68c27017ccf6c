// Heads of packets on the phone's video socket, and the channel message heads made from them.

#include <cstdint>

#include "fuzz_support.hpp"
#include "lib/bytes.hpp"
#include "session/video_packet.hpp"

namespace {

using namespace talvio;

void check_head(const std::uint8_t* bytes) {
    auto packet = parse_video_packet_head(std::span<const std::uint8_t, 12>(bytes, 12));
    std::uint64_t word = read_be(std::span(bytes, 8));
    auto message = channel_message_head(packet);
    FUZZ_CHECK(message[0] == static_cast<std::uint8_t>(packet.kind));
    std::uint64_t value = read_be(std::span(message.data() + 2, 8));
    if (word >> 63) {
        FUZZ_CHECK(packet.kind == VideoPacketHead::Kind::Size);
        FUZZ_CHECK(packet.size == 0);  // nothing follows a size packet
        FUZZ_CHECK(packet.width == read_be(std::span(bytes + 4, 4)) &&
                   packet.height == read_be(std::span(bytes + 8, 4)));
        FUZZ_CHECK(message[1] == 0);
        FUZZ_CHECK(value == read_be(std::span(bytes + 4, 8)));
        return;
    }
    bool config = (word >> 62) & 1;
    FUZZ_CHECK(packet.kind ==
               (config ? VideoPacketHead::Kind::Config : VideoPacketHead::Kind::Frame));
    FUZZ_CHECK(packet.size == read_be(std::span(bytes + 8, 4)));
    FUZZ_CHECK(packet.pts < (std::uint64_t{1} << 61));
    FUZZ_CHECK(packet.pts == (word & ((std::uint64_t{1} << 61) - 1)));
    FUZZ_CHECK(packet.key == (((word >> 61) & 1) == 1));
    if (config) {
        FUZZ_CHECK(message[1] == 0 && value == 0);
    } else {
        FUZZ_CHECK(message[1] == (packet.key ? 1 : 0));
        FUZZ_CHECK(value == packet.pts);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A stream of heads, as the relay reads them one after another.
    for (std::size_t at = 0; at + 12 <= size; at += 12) check_head(data + at);
    return 0;
}
