/*
 * Turns the page's JSON into SessionOptions, and those into the adb arguments that start the
 * scrcpy server on the phone. Most options are passed only when they differ from the default, so a
 * plain session gets a short command line. The defaults here must therefore match those of the
 * server.
 */
#include "session/session_options.hpp"

#include <fmt/format.h>

#include "session/json_fields.hpp"

namespace talvio {

std::expected<SessionOptions, std::string> decode_session_options(
    const Json& object, const std::vector<std::string>& duplicates) {
    fields::Reader in(object, duplicates);
    SessionOptions options;
    options.max_size = in.required<std::uint32_t>("maxSize");
    options.bit_rate = in.required<std::uint32_t>("bitRate");
    options.max_fps = in.required<std::uint32_t>("maxFps");
    options.stay_awake = in.required<bool>("stayAwake");
    options.control = in.optional<bool>("control", true);
    options.show_touches = in.optional<bool>("showTouches", false);
    options.power_off_on_close = in.optional<bool>("powerOffOnClose", false);
    options.audio = in.optional<bool>("audio", true);
    options.audio_dup = in.optional<bool>("audioDup", false);
    // The reads above leave their failures in the Reader, so this one check covers them all and
    // half-read options are not returned.
    if (in.error()) return std::unexpected(*in.error());
    return options;
}

std::string scid_text(std::uint32_t scid) {
    // Pads with zeros: 0x1a2b becomes "00001a2b". A 32-bit value never needs more than 8 digits.
    return fmt::format("{:08x}", scid);
}

std::vector<std::string> server_arguments(const std::string& serial, std::uint32_t scid,
                                          const SessionOptions& o) {
    // The order matters: "-s" picks the phone, and what follows "shell" runs there. app_process
    // takes a directory and the class to start, and the server expects its version ahead of the
    // key=value options.
    std::vector<std::string> args = {"-s",
                                     serial,
                                     "shell",
                                     fmt::format("CLASSPATH={}", kServerPathOnPhone),
                                     "app_process",
                                     "/",
                                     "com.genymobile.scrcpy.Server",
                                     kServerVersion,
                                     fmt::format("scid={}", scid_text(scid)),
                                     "log_level=info",
                                     "tunnel_forward=true"};
    if (!o.control) args.push_back("control=false");
    // Audio is always spelled out, either as raw samples or as switched off.
    args.push_back(o.audio ? "audio_codec=raw" : "audio=false");
    if (o.audio && o.audio_dup) args.push_back("audio_dup=true");
    if (o.max_size != 0) args.push_back(fmt::format("max_size={}", o.max_size));
    // 8000000 is the default in SessionOptions and is left out; 4000000 gives
    // "video_bit_rate=4000000".
    if (o.bit_rate != 8000000) args.push_back(fmt::format("video_bit_rate={}", o.bit_rate));
    if (o.max_fps != 0) args.push_back(fmt::format("max_fps={}", o.max_fps));
    if (o.stay_awake) args.push_back("stay_awake=true");
    // Dropped when control is off, even if the page asked for it.
    if (o.control && o.show_touches) args.push_back("show_touches=true");
    if (o.power_off_on_close) args.push_back("power_off_on_close=true");
    return args;
}

}  // namespace talvio
