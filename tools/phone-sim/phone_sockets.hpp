#pragma once

// Where a simulated phone's local sockets live. A real phone's `localabstract:NAME` is the Linux
// abstract socket NAME on the phone; the simulated phones all share this computer's abstract
// namespace, so each name gets a prefix naming the simulator folder and the phone:
//
//   "talvio-sim-" + 12 hex digits of FNV-1a-64(absolute $TALVIO_SIM_DIR + "\n" + phone serial)
//   + "-" + NAME
//
// e.g. talvio-sim-3f2a9c0d11b7-scrcpy_00001a2b. Parallel tests (each with its own folder) and the
// phones of one scenario never meet; a forward to localabstract:NAME on a phone reaches exactly
// the socket that phone's simulated server listens on.

#include <filesystem>
#include <string>
#include <string_view>

namespace talvio::phone_sim {

std::string phone_socket_name(const std::filesystem::path& sim_dir, std::string_view phone_serial,
                              std::string_view name);

// The abstract socket of a running simulated server that takes device-message requests
// (see server/remote.hpp).
std::string remote_socket_name(const std::filesystem::path& sim_dir, std::string_view phone_serial);

}  // namespace talvio::phone_sim
