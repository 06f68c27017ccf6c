/*
 * Decodes the head of a video packet from the phone into a struct, and packs such a struct into
 * the head of the message for the page. Both byte forms are big-endian.
 */
#include "session/video_packet.hpp"
#include "lib/bytes.hpp"

namespace talvio {

VideoPacketHead parse_video_packet_head(std::span<const std::uint8_t, 12> head) {
    std::uint64_t word = read_be(head.first(8));
    VideoPacketHead packet;
    // The top bit marks a size packet, whose width overlaps the low half of this word: bytes 80 00
    // 00 00, 00 00 04 38, 00 00 09 60 give 1080 by 2400.
    if (word >> 63) {
        packet.kind = VideoPacketHead::Kind::Size;
        packet.width = static_cast<std::uint32_t>(read_be(head.subspan(4, 4)));
        packet.height = static_cast<std::uint32_t>(read_be(head.subspan(8, 4)));
        return packet;
    }
    packet.kind = (word >> 62) & 1 ? VideoPacketHead::Kind::Config : VideoPacketHead::Kind::Frame;
    packet.key = (word >> 61) & 1;
    // Masks off the three flag bits: 0x2000000000000064 is a key frame with pts 100.
    packet.pts = word & ((std::uint64_t{1} << 61) - 1);
    packet.size = static_cast<std::uint32_t>(read_be(head.subspan(8, 4)));
    return packet;
}

std::array<std::uint8_t, 10> channel_message_head(const VideoPacketHead& packet) {
    std::uint64_t value = 0;
    std::uint8_t flags = 0;
    switch (packet.kind) {
        case VideoPacketHead::Kind::Size:
            value = (std::uint64_t{packet.width} << 32) | packet.height;
            break;
        case VideoPacketHead::Kind::Config:
            break;
        case VideoPacketHead::Kind::Frame:
            flags = packet.key ? 1 : 0;
            value = packet.pts;
            break;
    }
    std::array<std::uint8_t, 10> head{static_cast<std::uint8_t>(packet.kind), flags};
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return head;
}

}  // namespace talvio
