#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lib/adb.hpp"
#include "lib/app_state.hpp"
#include "lib/channel.hpp"
#include "lib/events.hpp"
#include "lib/json.hpp"
#include "session/device_messages.hpp"
#include "session/session_options.hpp"

namespace talvio {

// What starting a session reaches outside itself.
struct SessionEnvironment {
    AppState& state;
    EventSink& events;
    AdbRunner adb;
    std::function<std::expected<ProcessSpec, std::string>()> adb_command;
    ClipboardWriter clipboard;
    std::filesystem::path server_file;  // the server to copy to the phone
};

// Starts mirroring the phone: copies and launches the server, connects its streams, starts the
// session's threads and registers it. Returns {deviceName, codec, audio}. `window` names the
// window whose page asked (empty for a page without one); the session's events carry it.
std::expected<Json, std::string> start_session(SessionEnvironment& env, const std::string& serial,
                                               const SessionOptions& options,
                                               std::shared_ptr<Channel> on_video,
                                               const std::string& window = {});

}  // namespace talvio
