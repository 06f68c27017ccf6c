#include "lib/app_state.hpp"

namespace talvio {

void stop_all_sessions(AppState& state) {
    auto sessions = state.sessions.lock();
    if (!sessions) return;
    while (!(*sessions)->empty()) {
        auto node = (*sessions)->extract((*sessions)->begin());
        node.mapped()->stop();
    }
}

}  // namespace talvio
