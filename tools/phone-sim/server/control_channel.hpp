#pragma once

// The server's side of the control socket: every control message is appended as one JSON line
// (see control_messages.hpp) to $TALVIO_SIM_DIR/phone-<serial>/control.jsonl, then applied to the
// phone: input to the screen, display power, rotation, video reset, clipboard (acknowledged when
// its sequence is not 0). An unknown type byte is logged as an ERROR line and ends the control
// connection; the video goes on.

#include <filesystem>

#include "server/device_link.hpp"
#include "server/display.hpp"
#include "server/phone_clipboard.hpp"

namespace talvio::phone_sim {

// Reads until the connection ends.
void run_control(int fd, const std::filesystem::path& control_log, Display& display,
                 DeviceLink& link, PhoneClipboard& clipboard);

}  // namespace talvio::phone_sim
