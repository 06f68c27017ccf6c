#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "lib/guarded.hpp"
#include "session/session.hpp"

namespace talvio {

using SessionMap = std::unordered_map<std::string, std::shared_ptr<Session>>;

// The back end's one piece of shared state: the running sessions by device serial.
struct AppState {
    Guarded<SessionMap> sessions{"state lock poisoned"};
};

// The window-destroyed hook: stops every session while holding the registry lock, so a command
// arriving meanwhile waits until the registry is empty. A poisoned registry is left alone.
void stop_all_sessions(AppState& state);

}  // namespace talvio
