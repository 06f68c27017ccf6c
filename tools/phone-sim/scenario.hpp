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
//     "tcpip": "ok",                    or the message `tcpip` fails with ("error: <message>")
//     "reachable": ["10.0.0.7:5555"]    where its adbd already listens over TCP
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
//   "disconnectUnknownExit": 1          exit status for disconnecting an address not connected
// }
//
// Files on a phone live in $TALVIO_SIM_DIR/phone-<serial>/ (e.g. phone-X/data/local/tmp/a.jar);
// `push` writes there and `shell stat` reads there, so a test may also put files there itself.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::phone_sim {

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
    std::string tcpip = "ok";
    std::vector<std::string> reachable;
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
};

// Throws std::runtime_error naming the offending key.
Scenario parse_scenario(std::string_view json_text);
// A missing file is the empty scenario.
Scenario load_scenario(const std::filesystem::path& file);

const Phone* find_phone(const Scenario& scenario, std::string_view serial);

}  // namespace talvio::phone_sim
