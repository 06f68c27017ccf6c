#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/child_process.hpp"
#include "lib/events.hpp"
#include "lib/guarded.hpp"
#include "recorder/recorder_slot.hpp"
#include "session/socket.hpp"

namespace talvio {

// One running mirroring session: what its stop needs, and what the commands reach it through.
class Session {
  public:
    // How long a control write may wait for room before the connection counts as lost: the
    // writer is the bridge's event loop, which must not wait on a phone that stopped reading.
    static constexpr std::chrono::milliseconds kControlSendTimeout{1000};

    struct Parts {
        std::string serial;
        std::string window;             // whose page started it
        Socket video;                   // second handle, only to shut the stream down
        std::optional<Socket> audio;    // second handle, likewise
        std::optional<Socket> control;  // the writer's handle
        std::chrono::milliseconds control_send_timeout = kControlSendTimeout;
        ChildProcess server;
        std::uint16_t port = 0;
        std::function<void()> remove_tunnel;
        EventSink* events = nullptr;
        std::shared_ptr<RecorderSlot> recorder;
        std::shared_ptr<std::atomic<bool>> muted;
    };

    explicit Session(Parts parts);

    const std::string& serial() const { return serial_; }
    const std::string& window() const { return window_; }
    std::uint16_t port() const { return port_; }
    const std::shared_ptr<RecorderSlot>& recorder() const { return recorder_; }
    const std::shared_ptr<std::atomic<bool>>& muted() const { return muted_; }
    // Whether the session has an audio socket, so recordings get a sound track.
    bool has_audio() const { return audio_.has_value(); }

    // Writes one encoded control message; nothing when the session has no control socket. After
    // a failed write every later one fails alike, as part of a message may have gone out.
    std::expected<void, std::string> send_control(std::span<const std::uint8_t> message);

    // Finishes a recording, shuts the connections down, ends the server process and waits for
    // it, and removes the tunnel. Running it again is harmless.
    void stop();

  private:
    std::string serial_;
    std::string window_;
    Socket video_;
    std::optional<Socket> audio_;
    struct ControlWriter {
        std::optional<Socket> socket;
        std::string failed;  // why writing stopped
    };

    bool has_control_;
    NativeSocket control_fd_;  // shut down without the writer's lock, which a blocked write holds
    Guarded<ControlWriter> control_{"control lock poisoned"};
    Guarded<ChildProcess> server_;
    std::uint16_t port_;
    std::function<void()> remove_tunnel_;
    EventSink* events_;
    std::shared_ptr<RecorderSlot> recorder_;
    std::shared_ptr<std::atomic<bool>> muted_;
};

// What every event about a session carries: the phone, and the window whose page started the
// session (left out for a page without one), so each window can tell its own session's news
// from that of an earlier session of the same phone.
Json session_event_payload(const std::string& serial, const std::string& window);

// The payload of `recording-stopped`.
Json recording_stopped_payload(const std::string& serial, const std::string& window,
                               const RecordingEnd& end);

}  // namespace talvio
