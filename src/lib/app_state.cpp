/*
 * Empties the session map under its lock, taking each session out before stopping it; closing also
 * sets a flag first.
 */
#include "lib/app_state.hpp"

namespace talvio {

namespace {

void stop_all(AppState& state, bool closing) {
    auto sessions = state.sessions.lock();
    // Set before the poison check, so that even a poisoned registry gets marked as closing.
    if (closing) state.closing = true;
    if (!sessions) return;
    while (!(*sessions)->empty()) {
        auto node = (*sessions)->extract((*sessions)->begin());
        node.mapped()->stop();
    }
}

}  // namespace

void stop_all_sessions(AppState& state) {
    stop_all(state, false);
}

void close_sessions(AppState& state) {
    stop_all(state, true);
}

}  // namespace talvio
