#pragma once

#include <functional>
#include <string>

#include "session/socket.hpp"

namespace talvio {

// The largest clipboard text we take from the phone; a larger announcement ends the reader.
inline constexpr std::uint32_t kMaxClipboardText = 16 * 1024 * 1024;

using ClipboardWriter = std::function<void(const std::string& text)>;

// Reads the phone's messages on the control connection until it ends, putting the phone's
// clipboard text on the computer's clipboard. Runs on its own detached thread.
void start_device_message_reader(Socket control, ClipboardWriter clipboard);

// Reads messages until the stream ends or brings one it does not know. Exposed for tests.
void read_device_messages(Socket& control, const ClipboardWriter& clipboard);

}  // namespace talvio
