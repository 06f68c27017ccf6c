#pragma once

// What the stand-in `adb` pretends is attached, and how it misbehaves. Tests write it as
// $TALVIO_SIM_DIR/scenario.json; a missing file means no phones and everything working.
// Unknown keys and state words are rejected, so a typo fails loudly instead of being ignored.
//
// {
//   "phones": [{
//     "serial": "R58M40ABCDE",          required, unique
//     "state": "device",                device | unauthorized | offline | no permissions |
//                                       recovery | sideload | rescue | connecting | authorizing
//     "model": "Galaxy S21",            listed as model:Galaxy_S21 (like adb, every character
//                                       that is not a letter or digit becomes '_')
//     "product": "o1sxeea",             default "sim_phone"
//     "device": "o1s",                  default "sim"
//     "usb": "usb:1-1",                 the USB path word; default usb:1-<n>, none for serials
//                                       with ':' or "emulator-"; "" for none
//     "transportId": 1,                 default <n> (the phone's position, from 1)
//     "wifiIp": "192.168.1.42",         default 192.168.1.<100+n>; "" or null: no Wi-Fi
//     "routes": "…",                    what `shell ip route` prints; default the route of the
//                                       Wi-Fi subnet ("192.168.1.0/24 dev wlan0 proto kernel
//                                       scope link src 192.168.1.42"), empty without Wi-Fi
//     "endlessRoutes": true,            `shell ip route` prints the routes over and over and
//                                       never ends (an answer that does not stop)
//     "tcpip": "ok",                    or the message `tcpip` fails with ("error: <message>")
//     "reachable": ["10.0.0.7:5555"],   where its adbd already listens over TCP
//     "screen": {"width": 720, "height": 1600},   the display in pixels, portrait; default
//                                       720x1600. The mirroring server scales it down so the
//                                       longer side is at most max_size, to even numbers
//     "android": "14",                  the release named in the server's log
//     "shellV2": false,                 an old phone (Android 6 or before) whose adbd has no
//                                       shell protocol: `features` lists nothing, so `install`
//                                       pushes the file and runs pm; a shell command's errors
//                                       come on stdout and adb exits 0 whatever it did; the end
//                                       of standard input never reaches the phone, so `cat >`
//                                       never ends. Default true (shell_v2, cmd, stat_v2, …)
//     "copyBytesPerSecond": 65536,      how fast the phone takes what `cat > FILE` copies;
//                                       0 (default) is as fast as it comes
//     "freeBytes": 1000000,             free storage for files below /sdcard, less what the
//                                       files there already take: `cat > FILE` stops at it
//                                       with "cat: write: No space left on device", exit 1,
//                                       and leaves the partial file; default unlimited
//     "disconnectAfterBytes": 4096,     the phone drops off once a `cat > FILE` has written
//                                       this many bytes: adb 29 then ends the shell silently
//                                       with exit 0, the phone is gone from `devices` (a Wi-Fi
//                                       transport to it stays, offline) and later commands
//                                       for it fail with "device 'X' not found"; it stays gone
//                                       while this folder's state.json lasts
//     "installMs": 2000,                how long `install` takes before it answers
//     "installFails": "INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected",   every install
//                                       of an APK fails with this reason and detail
//     "server": {                       how its simulated mirroring server misbehaves; all
//                                       optional, the default is a server that works
//       "failBeforeReady": "message",   logs "ERROR: <message>" and exits 1 before it listens
//       "neverReady": true,             accepts connections but never writes the ready byte
//       "startDelayMs": 3000,           listens only after this long (the tunnel closes the
//                                       connections it gets meanwhile)
//       "readyDelayMs": 2000,           writes the ready byte this long after accepting video
//       "videoCodecId": 0,              sends this codec id instead of h264; 0 and 1 ("could
//                                       not start") then end the server with an ERROR line
//       "cutVideoAfter": 5,             after this many video packets, sends half of the next
//                                       one, logs an ERROR line and exits 1
//       "errorLogDelayMs": 300,         a failing server's ERROR line reaches its output this
//                                       long after the failure shows on its sockets (its log
//                                       travels through adb's pipe, the sockets do not)
//       "audioCodecId": 0,              sends this audio codec id instead of raw and ends the
//                                       sound stream (0 disabled, 1 error, other unknown)
//       "unknownDeviceMessage": 9       sends this device message type byte, alone, on the
//                                       control connection right after the handshake
//     },
//     "replay": {                       replay mode: the mirroring server sends a pre-encoded
//                                       clip instead of drawing and encoding the screen
//       "clip": "/abs/path/clip.h264",  required, an absolute path: a raw H.264 Annex B stream
//                                       (`ffmpeg ... -c:v libx264 -f h264`) of exactly the
//                                       `screen` size, starting with an IDR picture. It is
//                                       read when the server starts; a clip that cannot be
//                                       read or used ends it with an ERROR line (exit 1)
//       "fps": 60                       pictures a second, 1 to 1000; default 60
//     }                                 The video then carries the same packets as live: the
//                                       screen size (max_size and max_fps are ignored), the
//                                       clip's SPS and PPS, one packet per picture (key flag on
//                                       IDR pictures; no SPS, PPS or delimiters inside), looped
//                                       at the clip's end. resetVideo sends the configuration
//                                       again and restarts from the first picture; rotation
//                                       changes nothing. The failure switches still apply.
//   }],
//   "daemonRunning": true,              false: the first command that needs the adb server
//                                       prints "* daemon not running; starting now at tcp:PORT"
//                                       and "* daemon started successfully" on stderr and works
//   "startServerFails": "reason",       the server cannot start: every command that needs it
//                                       fails like adb's "* failed to start daemon"
//   "devicesDaemonNotices": 0,          the first N `devices` runs fail like a server that did
//                                       not start (exit 1); the next one starts it (notices)
//   "connect": {"10.0.0.5:5555": "refused"},   connected | already | refused | any other text
//                                       is the reason in "failed to connect to 'H:P': <reason>"
//   "pushFails": "message",             push fails with "… remote <message>"
//   "forwardFails": "message",          forward fails with "adb: error: <message>"
//   "disconnectUnknownExit": 1,         exit status for disconnecting an address not connected
//   "forwarderIdleMs": 20000,           how long the forwarder (the process that owns forwarded
//                                       ports, started by the first `forward`) stays without
//                                       forwards before it exits
//   "hangs": ["devices", "push"]        these commands (adb's command word) never answer: the
//                                       call is recorded, then the stand-in writes nothing and
//                                       waits until it is ended or the process that ran it is
//                                       gone
// }
//
// Files on a phone live in $TALVIO_SIM_DIR/phone-<serial>/ (e.g. phone-X/data/local/tmp/a.jar);
// `push`, `shell stat`, `shell cat > FILE`, `ls -1a`, `mv` and `rm -f` work there (see
// file_commands.hpp), so a test may also put files there itself. It is made with an empty
// phone-X/sdcard/Download/ when a command first reaches the phone's files. Each APK `install`
// takes appends {"file": "<local file's name>", "size": N} to phone-X/installed.jsonl.
// A running mirroring server appends each control message it receives to phone-X/control.jsonl
// and keeps the phone's clipboard in phone-X/clipboard.txt (see server/control_messages.hpp).
// When it starts streaming it writes phone-X/stream-origin.json, {"epochUs": N}: the wall-clock
// time (microseconds since the Unix epoch) of time zero of the packets' presentation times, so
// origin + pts is when the phone sent a packet (server/stream_origin.hpp).
// The server starts only when the jar named by CLASSPATH is on the phone (server/run_server.hpp);
// `adb -s X sim ...` makes a running one send device messages (sim_command.hpp).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::phone_sim {

// Failure switches of the simulated mirroring server.
struct ServerQuirks {
    std::optional<std::string> fail_before_ready;
    bool never_ready = false;
    int start_delay_ms = 0;
    int ready_delay_ms = 0;
    std::optional<std::uint32_t> video_codec_id;
    std::optional<int> cut_video_after;
    int error_log_delay_ms = 0;
    std::optional<std::uint32_t> audio_codec_id;
    std::optional<int> unknown_device_message;
};

// A pre-encoded clip the mirroring server sends instead of its drawn screen.
struct Replay {
    std::filesystem::path clip;
    int fps = 60;
};

struct Phone {
    std::string serial;
    std::string state = "device";
    std::string model = "Sim Phone";
    std::string product = "sim_phone";
    std::string device = "sim";
    std::string usb;
    int transport_id = 0;
    std::string wifi_ip;
    std::string routes;
    bool endless_routes = false;
    std::string tcpip = "ok";
    std::vector<std::string> reachable;
    int screen_width = 720;
    int screen_height = 1600;
    std::string android = "14";
    bool shell_v2 = true;
    std::int64_t copy_bytes_per_second = 0;
    std::optional<std::int64_t> free_bytes;
    std::optional<std::int64_t> disconnect_after_bytes;
    int install_ms = 0;
    std::optional<std::string> install_fails;
    ServerQuirks server;
    std::optional<Replay> replay;
};

struct Scenario {
    std::vector<Phone> phones;
    bool daemon_running = true;
    std::optional<std::string> start_server_fails;
    int devices_daemon_notices = 0;
    std::map<std::string, std::string> connect;
    std::optional<std::string> push_fails;
    std::optional<std::string> forward_fails;
    int disconnect_unknown_exit = 1;
    int forwarder_idle_ms = 20000;
    std::vector<std::string> hangs;
};

// Throws std::runtime_error naming the offending key.
Scenario parse_scenario(std::string_view json_text);
// A missing file is the empty scenario.
Scenario load_scenario(const std::filesystem::path& file);

const Phone* find_phone(const Scenario& scenario, std::string_view serial);

}  // namespace talvio::phone_sim
