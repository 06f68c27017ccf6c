#pragma once

// `adb shell ...`: the few phone commands Talvio runs, answered as the phone would.

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

Outcome shell(const Invocation& invocation, Context& context);

}  // namespace talvio::phone_sim
