/*
 * Pumps one session's video from its socket to the page's channel, and offers each frame to the
 * recorder on the way. Each packet starts with a 12-byte head. The loop keeps the latest size and
 * config, because a frame goes to the recorder together with them. A failed read, an oversized
 * packet or a refused send ends the loop, and one `session-ended` event then carries the reason.
 */
#include "session/relay.hpp"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "session/session.hpp"
#include "session/video_packet.hpp"

namespace talvio {

namespace {

constexpr std::size_t kReadBuffer = 1024 * 1024;

void relay(RelayInputs in) {
    BufferedReader reader(in.video, kReadBuffer);
    std::vector<std::uint8_t> config;
    std::uint32_t width = 0, height = 0;
    std::string reason;
    auto report_recording = [&](RecordingEnd end) {
        in.events->emit("recording-stopped", recording_stopped_payload(in.serial, in.window, end));
    };

    while (true) {
        std::array<std::uint8_t, 12> head_bytes;
        if (auto got = reader.read_exact(head_bytes); !got) {
            reason = "Video stream ended: " + got.error();
            break;
        }
        VideoPacketHead packet = parse_video_packet_head(head_bytes);
        // Tested before memory is reserved or a payload is read, so a garbled head cannot ask for
        // gigabytes. A payload of exactly 64 MiB still passes.
        if (packet.kind != VideoPacketHead::Kind::Size && packet.size > kMaxVideoPayload) {
            reason = fmt::format(
                "Video stream ended: the phone announced a video packet of {} bytes, more than "
                "the {} MiB Talvio accepts.",
                packet.size, kMaxVideoPayload / (1024 * 1024));
            break;
        }
        auto head = channel_message_head(packet);
        // The payload is read straight behind the head; a usual frame takes one allocation.
        std::vector<std::uint8_t> message;
        // Reserves at most 1 MiB beyond the head: a 40 KiB frame gets its exact room, while one
        // announced as 50 MiB grows only as its bytes arrive.
        message.reserve(head.size() + std::min<std::size_t>(packet.size, kReadBuffer));
        message.assign(head.begin(), head.end());
        if (auto got = reader.read_append(message, packet.size); !got) {
            reason = "Video stream ended: " + got.error();
            break;
        }
        // Taken after the read, which may move the vector's memory. It points into `message` and
        // dies with this round, which is why the config is copied.
        auto payload = std::span<const std::uint8_t>(message).subspan(head.size());
        switch (packet.kind) {
            case VideoPacketHead::Kind::Size:
                width = packet.width;
                height = packet.height;
                break;
            case VideoPacketHead::Kind::Config:
                config.assign(payload.begin(), payload.end());
                break;
            case VideoPacketHead::Kind::Frame:
                offer_video(*in.recorder, {payload, packet.key, packet.pts, config, width, height},
                            report_recording);
                break;
        }
        if (!in.channel->send(message)) {
            reason = "The window closed.";
            break;
        }
    }

    Json payload = session_event_payload(in.serial, in.window);
    payload["reason"] = in.log->enrich(reason);
    in.events->emit("session-ended", payload);
}

}  // namespace

void start_video_relay(RelayInputs inputs) {
    // The thread owns the inputs, but `events` is a plain pointer, so the sink must outlive the
    // thread.
    std::thread(relay, std::move(inputs)).detach();
}

}  // namespace talvio
