#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/guarded.hpp"
#include "session/session.hpp"

namespace talvio {

// Why a start fails once Talvio is closing.
inline constexpr std::string_view kClosingText = "Talvio is closing.";

using SessionMap = std::unordered_map<std::string, std::shared_ptr<Session>>;

// The back end's one piece of shared state: the running sessions by device serial.
struct AppState {
    Guarded<SessionMap> sessions{"state lock poisoned"};
    // Set under the sessions lock when Talvio ends; from then on no session is registered.
    std::atomic<bool> closing{false};
};

// The window-destroyed hook: stops every session while holding the registry lock, so a command
// arriving meanwhile waits until the registry is empty. A poisoned registry is left alone.
void stop_all_sessions(AppState& state);

// The shutdown's stop: as stop_all_sessions, and a start still under way is refused its
// registration, so it stops its own session instead of outliving the window.
void close_sessions(AppState& state);

}  // namespace talvio
