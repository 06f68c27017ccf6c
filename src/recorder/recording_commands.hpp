#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/app_state.hpp"
#include "lib/events.hpp"

namespace talvio {

// Arms a recording for the phone's session and asks the phone for a fresh key frame; the first
// file is opened when it arrives. The recording stays armed when the request cannot be sent.
std::expected<void, std::string> start_recording(AppState& state, const std::string& serial,
                                                 std::string_view name);

// Finishes the phone's recording, if one runs, and emits `recording-stopped`.
std::expected<void, std::string> stop_recording(AppState& state, EventSink& events,
                                                const std::string& serial);

// Takes the recording out of the slot and finishes it; emits `recording-stopped` when there was
// one. A poisoned slot is left alone.
void stop_recording_of(Session& session, EventSink& events);

}  // namespace talvio
