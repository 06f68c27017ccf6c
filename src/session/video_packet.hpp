#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace talvio {

// The 12-byte head of a packet on the phone's video socket.
struct VideoPacketHead {
    enum class Kind : std::uint8_t { Size = 0, Config = 1, Frame = 2 };
    Kind kind;
    bool key = false;
    std::uint64_t pts = 0;                // frames only
    std::uint32_t size = 0;               // payload bytes; none for a size packet
    std::uint32_t width = 0, height = 0;  // size packets only
};

VideoPacketHead parse_video_packet_head(std::span<const std::uint8_t, 12> head);

// The first 10 bytes of the page's channel message for the packet: kind, flags, 8-byte value.
std::array<std::uint8_t, 10> channel_message_head(const VideoPacketHead& packet);

}  // namespace talvio
