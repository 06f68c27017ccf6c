#pragma once

// The server's key=value arguments, with the defaults of the real server.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "server/log.hpp"

namespace talvio::phone_sim {

struct ServerOptions {
    std::optional<std::uint32_t> scid;  // none: the socket is plain "scrcpy"
    LogLevel log_level = LogLevel::info;
    bool tunnel_forward = false;
    bool control = true;
    bool audio = true;
    std::string audio_codec = "opus";
    bool audio_dup = false;
    int max_size = 0;  // 0: no limit
    int video_bit_rate = 8'000'000;
    int max_fps = 0;  // 0: the phone's own rate
    bool stay_awake = false;
    bool show_touches = false;
    bool power_off_on_close = false;
};

// The exception a real server would die of, as (class, message).
struct OptionError {
    std::string exception_class;
    std::string message;
};

std::expected<ServerOptions, OptionError> parse_server_options(std::span<const std::string> pairs);

// "scrcpy_0000abcd", or "scrcpy" without a scid.
std::string server_socket_name(const ServerOptions& options);

}  // namespace talvio::phone_sim
