#include "device_side.hpp"

#include <fmt/format.h>

namespace talvio::phone_sim {

Outcome add_forward(Context& context, const Transport&, const std::string&, const std::string&,
                    bool) {
    if (context.scenario.forward_fails)
        return failure(fmt::format("adb: error: {}\n", *context.scenario.forward_fails));
    // No process owns forwarded ports yet.
    return failure("adb: error: cannot bind listener: Operation not supported\n");
}

Outcome remove_forward(Context&, const Transport&, const std::string& local) {
    // Nothing can have been forwarded yet.
    return failure(fmt::format("adb: error: listener '{}' not found\n", local));
}

Outcome list_forwards(Context&) {
    return answer("\n");
}

Outcome launch_server(Context&, const Transport&, std::span<const std::string>) {
    // A phone whose shell cannot run app_process answers like this.
    return failure("/system/bin/sh: app_process: inaccessible or not found\n", 127);
}

}  // namespace talvio::phone_sim
