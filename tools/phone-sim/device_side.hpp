#pragma once

// What needs a live device side: forwarded ports that reach the phone's sockets (owned by the
// forwarder process, see forwarder/forwarder.hpp) and the mirroring server that `app_process`
// starts on the phone (run by this very process once the state lock is released, see
// server/run_server.hpp). Commands reach these only after the transport is chosen, so device
// errors stay as they are.

#include <span>
#include <string>

#include "context.hpp"
#include "outcome.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {

// `forward [--no-rebind] LOCAL REMOTE`, e.g. tcp:27183 localabstract:scrcpy_0123abcd.
Outcome add_forward(Context& context, const Transport& transport, const std::string& local,
                    const std::string& remote, bool no_rebind);
// `forward --remove LOCAL`.
Outcome remove_forward(Context& context, const Transport& transport, const std::string& local);
// `forward --list`, over all devices.
Outcome list_forwards(Context& context);
// Part of `kill-server`: the forwards go with the adb server.
void stop_forwarder(Context& context);

// `shell CLASSPATH=<jar> app_process / <class> <version> key=value...`: a long-running child
// whose output is the server's log. Its work goes in Outcome::then, outside the state lock.
Outcome launch_server(Context& context, const Transport& transport,
                      std::span<const std::string> words);

}  // namespace talvio::phone_sim
