#pragma once

// Device messages on request, for tests: while a session runs, its server listens on the
// abstract socket remote_socket_name(sim dir, phone serial) (see phone_sockets.hpp) and takes one
// JSON line per connection, answering one line, {"ok":true} once the message is written to the
// control socket, or {"error":TEXT}:
//
//   {"send":"clipboard","text":"hi"}        sets the phone's clipboard; sends clipboard (type 0)
//   {"send":"ack","sequence":7}             a clipboard acknowledgement (type 1)
//   {"send":"hid","id":1,"data":"0a0b"}     HID output (type 2), data in hex
//   {"send":"raw","data":"05"}              these bytes as they are, e.g. an unknown type byte
//
// The stand-in's `adb -s SERIAL sim ...` command (sim_command.hpp) sends these; it is no real
// adb command.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/unique_fd.hpp"
#include "server/device_link.hpp"
#include "server/phone_clipboard.hpp"

namespace talvio::phone_sim {

std::expected<std::string, std::string> from_hex(std::string_view hex);

// Carries out one request; the answer to send back.
nlohmann::json serve_remote_request(const nlohmann::json& request, DeviceLink& link,
                                    PhoneClipboard& clipboard);

// Listens until the process ends; a listener that cannot be made (another session of the
// phone has it) is logged as a warning and skipped.
void start_remote(const std::filesystem::path& sim_dir, const std::string& phone_serial,
                  DeviceLink& link, PhoneClipboard& clipboard);

}  // namespace talvio::phone_sim
