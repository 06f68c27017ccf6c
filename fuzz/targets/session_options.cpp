// Session options from the page: the "options" object of a start_session call, parsed as the
// bridge parses the frame, decoded, and turned into the server's command line.

#include <charconv>
#include <cstdint>
#include <string>

#include "bridge/wire.hpp"
#include "fuzz_support.hpp"
#include "session/session_options.hpp"

namespace {

using namespace talvio;

// `arg` must already start with `key`. For an unsigned type from_chars takes no sign or space and
// reports overflow as an error, and the end test wants every character used: "max_size=1920" gives
// 1920, "max_size=12x" fails.
std::uint32_t number_after(std::string_view arg, std::string_view key) {
    std::string_view digits = arg.substr(key.size());
    std::uint32_t n = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    FUZZ_CHECK(error == std::errc() && end == digits.data() + digits.size());
    return n;
}

// Each option the page set reaches the options unchanged, and a missing optional one keeps its
// default.
template <typename T>
void check_member(const Json& object, const char* name, T value, T fallback) {
    auto member = object.find(name);
    if (member == object.end())
        FUZZ_CHECK(value == fallback);
    else
        FUZZ_CHECK(member->get<T>() == value);
}

void check_options(const Json& object, const SessionOptions& o) {
    // T is named because the literal 0 is an int and would clash with the uint32_t value in
    // deduction; the bool calls need no help.
    check_member<std::uint32_t>(object, "maxSize", o.max_size, 0);
    check_member<std::uint32_t>(object, "bitRate", o.bit_rate, 0);
    check_member<std::uint32_t>(object, "maxFps", o.max_fps, 0);
    check_member(object, "stayAwake", o.stay_awake, false);
    check_member(object, "control", o.control, true);
    check_member(object, "showTouches", o.show_touches, false);
    check_member(object, "powerOffOnClose", o.power_off_on_close, false);
    check_member(object, "audio", o.audio, true);
    check_member(object, "audioDup", o.audio_dup, false);
}

// The command line says exactly what the options say, one known word per option.
void check_arguments(const SessionOptions& o) {
    auto args = server_arguments("R58", 0x1234, o);
    FUZZ_CHECK(args.size() >= 11);
    // Fields start at their defaults and change only when a word says so. Audio starts off
    // instead, so that audio_codec=raw is the one word that can turn it on.
    SessionOptions seen;
    seen.audio = false;
    bool audio_codec = false;
    for (std::size_t i = 11; i < args.size(); ++i) {
        std::string_view arg = args[i];
        FUZZ_CHECK(arg.find_first_of(" \t\n\r") == std::string_view::npos);
        if (arg == "control=false") {
            seen.control = false;
        } else if (arg == "audio_codec=raw") {
            audio_codec = seen.audio = true;
        } else if (arg == "audio=false") {
            seen.audio = false;
        } else if (arg == "audio_dup=true") {
            seen.audio_dup = true;
        } else if (arg.starts_with("max_size=")) {
            seen.max_size = number_after(arg, "max_size=");
            // A size of 0 must be expressed by leaving the word out, never by max_size=0.
            FUZZ_CHECK(seen.max_size != 0);
        } else if (arg.starts_with("video_bit_rate=")) {
            seen.bit_rate = number_after(arg, "video_bit_rate=");
            FUZZ_CHECK(seen.bit_rate != 8000000);
        } else if (arg.starts_with("max_fps=")) {
            seen.max_fps = number_after(arg, "max_fps=");
            FUZZ_CHECK(seen.max_fps != 0);
        } else if (arg == "stay_awake=true") {
            seen.stay_awake = true;
        } else if (arg == "show_touches=true") {
            seen.show_touches = true;
        } else if (arg == "power_off_on_close=true") {
            seen.power_off_on_close = true;
        } else {
            // A string literal is a non-null pointer, so its negation is false and any word not
            // listed above fails here.
            FUZZ_CHECK(!"an argument the options do not explain");
        }
    }
    FUZZ_CHECK(audio_codec == o.audio);
    FUZZ_CHECK(seen.control == o.control);
    FUZZ_CHECK(seen.audio == o.audio);
    // audio_dup counts only while audio is on: with audio false and audio_dup true, no audio_dup
    // word may appear. show_touches depends on control in the same way.
    FUZZ_CHECK(seen.audio_dup == (o.audio && o.audio_dup));
    FUZZ_CHECK(seen.max_size == o.max_size);
    FUZZ_CHECK(seen.bit_rate == o.bit_rate);
    FUZZ_CHECK(seen.max_fps == o.max_fps);
    FUZZ_CHECK(seen.stay_awake == o.stay_awake);
    FUZZ_CHECK(seen.show_touches == (o.control && o.show_touches));
    FUZZ_CHECK(seen.power_off_on_close == o.power_off_on_close);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The 96 bytes leave room for the wrapping added below, 87 before the input and 2 after it, so
    // the whole frame stays within the limit.
    if (size > fuzz::kTextFrameLimit - 96) return 0;
    std::string frame =
        R"({"id":1,"cmd":"start_session","args":{"serial":"R58","onVideo":{"channel":1},"options":)";
    // The input goes in unescaped, so it may close the object early or add members of its own.
    // That is why "options" is looked up and its type tested again after parsing.
    frame.append(fuzz::text_of(data, size));
    frame.append("}}");
    auto call = wire::parse_text_call(frame);
    if (!call) return 0;
    auto options = call->args.find("options");
    if (options == call->args.end() || !options->is_object()) return 0;
    // The parsed object keeps one value per name, so repeated names reach the decoder as a
    // separate list, empty when there is no entry.
    auto duplicates = call->duplicates.find("options");
    auto decoded = decode_session_options(*options, duplicates == call->duplicates.end()
                                                        ? std::vector<std::string>{}
                                                        : duplicates->second);
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().empty());
        return 0;
    }
    check_options(*options, *decoded);
    check_arguments(*decoded);
    return 0;
}
