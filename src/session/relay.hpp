#pragma once

#include <memory>
#include <string>

#include "lib/channel.hpp"
#include "lib/events.hpp"
#include "recorder/recorder_slot.hpp"
#include "session/server_log.hpp"
#include "session/socket.hpp"

namespace talvio {

// The largest video payload we accept. The phone announces each payload's size before sending it,
// and a key frame of a 4K screen at a high bit rate stays far below this.
inline constexpr std::uint32_t kMaxVideoPayload = 64 * 1024 * 1024;

struct RelayInputs {
    std::string serial;
    Socket video;  // positioned after the handshake
    std::shared_ptr<Channel> channel;
    std::shared_ptr<ServerLog> log;
    std::shared_ptr<RecorderSlot> recorder;
    EventSink* events;
    std::string window = {};  // whose page started the session
};

// Forwards every video packet to the page until the stream or the channel ends, then emits
// `session-ended` with the reason. Runs on its own detached thread.
void start_video_relay(RelayInputs inputs);

}  // namespace talvio
