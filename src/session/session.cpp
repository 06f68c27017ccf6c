/*
 * Runs one session from its parts to its teardown and builds the event payloads that describe it.
 * send_control writes under the control lock and stores the first failure, which later calls
 * return without writing. stop reaches the sockets without that lock, so it can break off a write
 * in progress, and only then ends the server and removes the tunnel.
 */
#include "session/session.hpp"

namespace talvio {

Json session_event_payload(const std::string& serial, const std::string& window) {
    Json payload = Json::object();
    payload["serial"] = serial;
    if (!window.empty()) payload["window"] = window;
    return payload;
}

Json recording_stopped_payload(const std::string& serial, const std::string& window,
                               const RecordingEnd& end) {
    Json payload = session_event_payload(serial, window);
    payload["paths"] = end.paths;
    payload["error"] = end.error ? Json(*end.error) : Json(nullptr);
    return payload;
}

// Members are initialised in the order the class declares them. `has_control_` and `control_fd_`
// come before `control_` there and must stay so: they read `parts.control` before it is moved
// away, after which its descriptor would be gone.
Session::Session(Parts parts)
    : serial_(std::move(parts.serial)),
      window_(std::move(parts.window)),
      video_(std::move(parts.video)),
      audio_(std::move(parts.audio)),
      has_control_(parts.control.has_value()),
      control_fd_(parts.control ? parts.control->fd() : kNoSocket),
      control_("control lock poisoned", ControlWriter{std::move(parts.control), {}}),
      server_("server process lock poisoned", std::move(parts.server)),
      port_(parts.port),
      remove_tunnel_(std::move(parts.remove_tunnel)),
      events_(parts.events),
      recorder_(parts.recorder ? std::move(parts.recorder) : make_recorder_slot()),
      muted_(parts.muted ? std::move(parts.muted) : std::make_shared<std::atomic<bool>>(false)) {
    // Limits how long a control write can block. If the timeout cannot be set, the session starts
    // all the same.
    if (auto control = control_.lock(); control && (*control)->socket)
        (void)(*control)->socket->set_send_timeout(parts.control_send_timeout);
}

std::expected<void, std::string> Session::send_control(std::span<const std::uint8_t> message) {
    if (!has_control_) return {};
    auto control = control_.lock();
    if (!control) return std::unexpected(control.error());
    ControlWriter& writer = **control;
    if (!writer.failed.empty()) return std::unexpected(writer.failed);
    auto written = writer.socket->write_all(message);
    if (!written) {
        // After a timeout this reads "Lost connection to the phone: it stopped taking control
        // messages.", and later calls return the same text.
        writer.failed =
            "Lost connection to the phone: " +
            (written.error() == kTimedOut ? std::string("it stopped taking control messages.")
                                          : written.error());
        return std::unexpected(writer.failed);
    }
    return {};
}

void Session::stop() {
    stop_recording_in(*recorder_, [this](RecordingEnd end) {
        if (events_)
            events_->emit("recording-stopped", recording_stopped_payload(serial_, window_, end));
    });
    // Shutting down acts on the connection, not just this handle, so a thread reading the stream
    // through its own handle wakes up. The descriptors stay open until the session is destroyed,
    // which keeps `control_fd_` valid here and on a repeated stop.
    video_.shutdown_both();
    if (audio_) audio_->shutdown_both();
    // A blocked write holds the writer's lock; the shutdown wakes it, and it fails.
    if (control_fd_ != kNoSocket) shutdown_socket(control_fd_);
    if (auto server = server_.lock()) {
        (*server)->kill();
        (*server)->wait();
    }
    if (remove_tunnel_) remove_tunnel_();
}

}  // namespace talvio
