#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace talvio {

struct SessionOptions {
    std::uint32_t max_size = 0;
    std::uint32_t bit_rate = 8000000;
    std::uint32_t max_fps = 0;
    bool stay_awake = false;
    bool control = true;
    bool show_touches = false;
    bool power_off_on_close = false;
    bool audio = true;
    bool audio_dup = false;
};

// `duplicates` names members that appeared more than once in the object as the page sent it.
std::expected<SessionOptions, std::string> decode_session_options(
    const Json& object, const std::vector<std::string>& duplicates = {});

// The session id as it is written everywhere: 8 lower-case hexadecimal digits.
std::string scid_text(std::uint32_t scid);

// The arguments after the adb program for launching the server on the phone.
std::vector<std::string> server_arguments(const std::string& serial, std::uint32_t scid,
                                          const SessionOptions& options);

inline constexpr const char* kServerPathOnPhone = "/data/local/tmp/talvio-server-5.0.1.jar";
inline constexpr const char* kServerVersion = "5.0.1";

}  // namespace talvio
