#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "lib/child_process.hpp"
#include "session/socket.hpp"

namespace talvio {

struct StreamSockets {
    Socket video;
    std::optional<Socket> audio;
    std::optional<Socket> control;
};

// Why the server stopped, as the user reads it: "exit code: 1", or hexadecimal for the codes
// that are really status words.
std::string exit_status_text(int code);

struct ConnectTiming {
    std::chrono::milliseconds deadline{10000};
    std::chrono::milliseconds ready_wait{1500};
    std::chrono::milliseconds retry{100};
    // When set and true, the wait gives up: Talvio is closing.
    const std::atomic<bool>* cancel = nullptr;
};

// Connects through the tunnel until the server's ready byte arrives on the video socket, then
// the audio and control sockets as asked. Errors are the user's texts, not yet enriched.
struct ConnectError {
    std::string text;
    bool enrich;  // whether the server's log lines belong after it
};
std::expected<StreamSockets, ConnectError> connect_streams(std::uint16_t port, ChildProcess& server,
                                                           bool audio, bool control,
                                                           const ConnectTiming& timing = {});

struct DeviceInfo {
    std::string device_name;
    std::string codec;
};

// The device name and codec from the 68 bytes that follow the ready byte.
std::expected<DeviceInfo, std::string> parse_handshake(std::span<const std::uint8_t, 68> bytes);

// Reads the handshake off the video socket (10 seconds at most).
std::expected<DeviceInfo, std::string> read_handshake(Socket& video);

}  // namespace talvio
