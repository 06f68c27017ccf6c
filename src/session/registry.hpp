#pragma once

#include <expected>
#include <memory>
#include <string>

#include "lib/app_state.hpp"
#include "session/session.hpp"

namespace talvio {

// The running session of that phone: "{serial} is not connected" when there is none.
std::expected<std::shared_ptr<Session>, std::string> find_session(AppState& state,
                                                                  const std::string& serial);

// Registers the session, replacing (not stopping) any earlier one of the same phone. Refused
// once Talvio is closing: the caller then stops the session.
std::expected<void, std::string> register_session(AppState& state,
                                                  std::shared_ptr<Session> session);

// Removes the phone's session and stops it; fine when there is none.
std::expected<void, std::string> stop_session(AppState& state, const std::string& serial);

// Stops this session, and removes it if it is still its phone's registered one (a newer start
// of the same phone stays).
void end_session(AppState& state, const std::shared_ptr<Session>& session);

}  // namespace talvio
