#pragma once

// The simulated mirroring server, run by the stand-in `adb shell CLASSPATH=... app_process ...`
// process itself once the simulator's lock is released, so that process is the server: its
// output is the server's log and killing it ends the server and its connections.
//
// Like the real server with tunnel_forward=true it listens on localabstract:scrcpy_<scid> of its
// phone (phone_sockets.hpp), accepts video, then audio (unless audio=false), then control
// (unless control=false), writes the ready byte on the video connection once video is
// accepted, then the 64-byte device name (the phone's model) and the codec id "h264", and
// streams (video_stream.hpp, or replay_stream.hpp for a phone with a replay clip;
// audio_stream.hpp, control_channel.hpp). While streaming it takes
// device-message requests (remote.hpp). It ends when the computer closes the video
// connection, when the simulator folder disappears, or as the scenario's failure switches say.

#include <filesystem>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace talvio::phone_sim {

struct ServerSetup {
    std::filesystem::path sim_dir;
    Phone phone;
    // The phone shell's words: CLASSPATH=<jar> app_process / <class> <version> key=value...
    std::vector<std::string> words;
};

// The process's exit status; once streaming has begun it exits from inside instead of
// returning, as its threads still use what the streams share.
int run_server(const ServerSetup& setup);

}  // namespace talvio::phone_sim
