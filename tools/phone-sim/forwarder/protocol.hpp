#pragma once

// How the stand-in `adb` talks to the forwarder: one connection per request on the Unix socket
// $TALVIO_SIM_DIR/forwarder.sock, one JSON line each way.
//
//   {"op":"add","serial":S,"local":"tcp:P","remote":"localabstract:N","target":ABSTRACT,
//    "noRebind":false}                        -> {"port":P} | {"error":TEXT}
//   {"op":"remove","local":"tcp:P"}           -> {} | {"error":TEXT}
//   {"op":"list"}                             -> {"forwards":[{"serial","local","remote"}...]}
//   {"op":"quit"}                             -> {} and the forwarder exits
//
// `target` is the phone's abstract socket (see phone_sockets.hpp), empty when the remote end
// reaches nothing on a simulated phone. Error texts are adb's, without "adb: error: ".

#include <filesystem>

namespace talvio::phone_sim {

inline std::filesystem::path forwarder_socket(const std::filesystem::path& sim_dir) {
    return sim_dir / "forwarder.sock";
}

inline std::filesystem::path forwarder_log(const std::filesystem::path& sim_dir) {
    return sim_dir / "forwarder.log";
}

}  // namespace talvio::phone_sim
