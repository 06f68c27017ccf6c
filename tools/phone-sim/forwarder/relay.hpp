#pragma once

// One forwarded connection: the accepted local TCP connection is joined to the phone's abstract
// socket and bytes flow both ways until either side ends, which ends both, as in adb. When
// nothing listens there the connection is closed at once, as the real tunnel does before the
// server on the phone listens.

#include <atomic>
#include <memory>
#include <string>

#include "net/unique_fd.hpp"

namespace talvio::phone_sim {

// `target` is the abstract socket name; empty reaches nothing. `active` counts running relays.
// The phone's socket is reached before this returns, so connections reach the phone in the
// order they were accepted, as through adb (the server tells its streams apart by that order).
void start_relay(UniqueFd client, const std::string& target,
                 std::shared_ptr<std::atomic<int>> active);

}  // namespace talvio::phone_sim
