/*
 * Each command returns its result as an Outcome, and what it changes is kept in the Context passed
 * in.
 */
#pragma once

// Wi-Fi debugging: `tcpip`, `connect`, `disconnect`.

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

Outcome tcpip(const Invocation& invocation, Context& context);
Outcome connect(const Invocation& invocation, Context& context);
Outcome disconnect(const Invocation& invocation, Context& context);

}  // namespace talvio::phone_sim
