#pragma once

// One adb invocation: finds the command and answers it.

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

// Changes context.state as the command would change the server and phones.
Outcome run_command(const Invocation& invocation, Context& context);

}  // namespace talvio::phone_sim
