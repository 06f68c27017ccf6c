/*
 * Plays one server session, from the command's words to the last picture. run_server checks the
 * words, the options and the scenario's switches in turn, then accepts video, audio and control in
 * that order on a single listener and writes the handshake. Audio and control continue on detached
 * threads while the video loop keeps the calling thread. Those threads use objects in run_server's
 * frame, so the video loop's result goes to end_server and is not returned. The waits before
 * streaming poll a FolderWatch, so a removed simulator folder ends them too.
 */
#include "server/run_server.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "net/sockets.hpp"
#include "phone_files.hpp"
#include "phone_sockets.hpp"
#include "server/audio_stream.hpp"
#include "server/control_channel.hpp"
#include "server/device_link.hpp"
#include "server/display.hpp"
#include "server/log.hpp"
#include "server/options.hpp"
#include "server/phone_clipboard.hpp"
#include "server/remote.hpp"
#include "server/replay_stream.hpp"
#include "server/stream_origin.hpp"
#include "server/video_stream.hpp"
#include "server/wire.hpp"

namespace talvio::phone_sim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMainClass = "com.genymobile.scrcpy.Server";
// Compared as a whole string with the client's word, so a client must name exactly this version.
constexpr std::string_view kVersion = "5.0.1";
// The letters h264 in ASCII; written big-endian they appear on the wire in reading order.
constexpr std::uint32_t kH264 = 0x68323634;
constexpr std::size_t kNameField = 64;

// True once the simulator folder is gone: nothing must outlive the test that made it.
class FolderWatch {
  public:
    explicit FolderWatch(fs::path dir) : dir_(std::move(dir)) {}
    // Asks the file system at most once per 500 ms and repeats the last answer in between, so
    // tight loops may call it freely but can learn of a removal up to half a second late. A folder
    // that cannot be examined counts as gone.
    bool gone() {
        auto now = Clock::now();
        if (now - checked_ < std::chrono::milliseconds(500)) return gone_;
        checked_ = now;
        std::error_code ignored;
        gone_ = !fs::is_directory(dir_, ignored);
        return gone_;
    }

  private:
    fs::path dir_;
    Clock::time_point checked_{};
    bool gone_ = false;
};

// _exit runs no destructors or exit handlers, which could pull shared objects from under the
// detached threads. It does not flush stdio either, so that is done by hand first.
[[noreturn]] void end_server(int code) {
    std::fflush(nullptr);
    ::_exit(code);
}

// What Android's app_process prints when the class is not in the class path.
int class_not_found(std::string_view main_class, std::string_view jar) {
    log_raw(fmt::format("Error: Could not find or load main class {}", main_class));
    log_raw(fmt::format(
        "Caused by: java.lang.ClassNotFoundException: Didn't find class \"{}\" on path: "
        "DexPathList[[zip file \"{}\"],nativeLibraryDirectories=[/system/lib64, "
        "/system_ext/lib64]]",
        main_class, jar));
    return 1;
}

// Sleeps in slices of at most 100 ms so that a removed folder cuts a long delay short. False means
// the folder is gone; a zero delay still makes that check.
bool wait_out(std::chrono::milliseconds delay, FolderWatch& watch) {
    auto until = Clock::now() + delay;
    while (Clock::now() < until) {
        if (watch.gone()) return false;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
    }
    return !watch.gone();
}

// Waits without a time limit, in 200 ms turns, so that the folder and the video peer are looked at
// again between them. Pass video_fd once video is connected: a client that leaves halfway through
// the handshake then ends the wait. The default of -1 skips that test.
std::optional<UniqueFd> accept_one(int listener, FolderWatch& watch, int video_fd = -1) {
    for (;;) {
        if (watch.gone() || (video_fd >= 0 && peer_gone(video_fd))) return std::nullopt;
        auto connection = accept_within(listener, std::chrono::milliseconds(200));
        if (!connection) return std::nullopt;
        if (*connection) return std::move(**connection);
    }
}

// The model, cut to 63 bytes at a character boundary, zero-padded to 64.
std::string name_field(const std::string& name) {
    std::size_t length = std::min(name.size(), kNameField - 1);
    // Steps back while the first byte left out is a UTF-8 continuation byte. If a two-byte
    // character fills bytes 62 and 63 of a longer name, length starts at 63, drops to 62 and stops
    // at the lead byte, leaving 62 bytes and two zeros. A name that fits whole skips the loop.
    while (length > 0 && length < name.size() &&
           (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
        --length;
    std::string field = name.substr(0, length);
    field.resize(kNameField, '\0');
    return field;
}

// Owns the connections; the streams and threads receive only the raw descriptors, so this must
// outlive them. An audio or control connection that was not asked for stays empty, and is tested
// for that later.
struct Streams {
    UniqueFd video, audio, control;
};

}  // namespace

int run_server(const ServerSetup& setup) {
    ::signal(SIGPIPE, SIG_IGN);
    // The encoder library's banner is not in a phone's log.
    av_log_set_level(AV_LOG_ERROR);
    const auto& words = setup.words;
    const Phone& phone = setup.phone;
    // The first word must start with CLASSPATH=, since the prefix is cut off by its length alone.
    std::string jar = words[0].substr(std::string_view("CLASSPATH=").size());
    if (words.size() < 4) {
        log_raw("Usage: app_process [java-options] cmd-dir start-class-name [options]");
        return 1;
    }
    std::error_code ignored;
    if (words[3] != kMainClass ||
        !fs::is_regular_file(phone_file(setup.sim_dir, phone.serial, jar), ignored))
        return class_not_found(words[3], jar);
    if (words.size() < 5) {
        log_exception("java.lang.IllegalArgumentException", "Missing client version");
        return 1;
    }
    if (words[4] != kVersion) {
        log_exception("java.lang.IllegalArgumentException",
                      fmt::format("The server version ({}) does not match the client ({})",
                                  kVersion, words[4]));
        return 1;
    }
    // Options start after five fixed words: the class path, app_process, its directory, the class
    // and the version.
    auto parsed = parse_server_options(std::span(words).subspan(5));
    if (!parsed) {
        log_exception(parsed.error().exception_class, parsed.error().message);
        return 1;
    }
    const ServerOptions& options = *parsed;
    set_log_level(options.log_level);
    log_info(fmt::format("Device: [Talvio] {} (Android {})", phone.model, phone.android));

    const ServerQuirks& quirks = phone.server;
    if (quirks.fail_before_ready) {
        log_error(*quirks.fail_before_ready);
        return 1;
    }
    // Read before listening, as a phone fails before its encoder would start.
    std::optional<Clip> clip;
    if (phone.replay) {
        clip = load_clip(phone.replay->clip);
        if (!clip) return 1;
    }
    if (!options.tunnel_forward) {
        // Without the forward tunnel the server dials the computer through `adb reverse`,
        // which nobody set up.
        log_exception("java.io.IOException", "Connection refused");
        return 1;
    }
    FolderWatch watch(setup.sim_dir);
    if (!wait_out(std::chrono::milliseconds(quirks.start_delay_ms), watch)) return 1;
    // Listening starts only after the start delay, so until then a client's attempts to connect
    // find no socket.
    auto listener = listen_abstract(
        phone_socket_name(setup.sim_dir, phone.serial, server_socket_name(options)));
    if (!listener) {
        log_exception("java.io.IOException", std::strerror(listener.error()));
        return 1;
    }

    Streams streams;
    auto video = accept_one(listener->get(), watch);
    if (!video) return 1;
    streams.video = std::move(*video);
    if (quirks.never_ready) {
        // Later connections are accepted and held open without a byte written, so the client sees
        // a server that is there but silent, not one that hangs up. This lasts until the folder
        // goes or accepting fails.
        std::vector<UniqueFd> held;
        while (auto more = accept_one(listener->get(), watch)) held.push_back(std::move(*more));
        return 1;
    }
    if (!wait_out(std::chrono::milliseconds(quirks.ready_delay_ms), watch)) return 1;
    // The ready byte goes out before audio and control are accepted, so a client may wait for it
    // before opening those. From here on a client that leaves is a normal end, with status 0.
    if (!write_all(streams.video.get(), std::string(1, '\0'))) return 0;
    if (options.audio) {
        auto audio = accept_one(listener->get(), watch, streams.video.get());
        if (!audio) return 0;
        streams.audio = std::move(*audio);
    }
    if (options.control) {
        auto control = accept_one(listener->get(), watch, streams.video.get());
        if (!control) return 0;
        streams.control = std::move(*control);
    }
    listener->reset();

    std::string head = name_field(phone.model);
    std::uint32_t codec = quirks.video_codec_id.value_or(kH264);
    // Name and codec leave in one write of 68 bytes, 64 for the name and 4 for the codec.
    put_be(head, codec);
    if (!write_all(streams.video.get(), head)) return 0;
    // Codec ids 0 and 1 stand for failures. The client has already been sent the id, and the log
    // line follows after its own delay, so the two can reach it well apart.
    if (codec < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(quirks.error_log_delay_ms));
        log_error(codec == 0 ? "Video encoding disabled on this phone"
                             : "Could not open the video encoder");
        return 1;
    }

    // From here on threads share what lives in this frame, so the process exits from inside.
    auto origin_clocks = stream_origin_now();
    // Sound and pictures count their presentation times from this same instant, which keeps them
    // comparable.
    auto origin = origin_clocks.steady;
    if (!write_stream_origin(phone_folder(setup.sim_dir, phone.serial) / "stream-origin.json",
                             origin_clocks))
        log_warn("Could not write stream-origin.json");
    // A replayed clip has the screen's size whatever max_size asks.
    Display display(phone.model, phone.screen_width, phone.screen_height,
                    clip ? 0 : options.max_size);
    PhoneClipboard clipboard(phone_folder(setup.sim_dir, phone.serial) / "clipboard.txt");
    DeviceLink link(streams.control ? streams.control.get() : -1);
    auto stop = [&watch] { return watch.gone(); };
    if (streams.control) {
        start_remote(setup.sim_dir, phone.serial, link, clipboard);
        if (quirks.unknown_device_message)
            link.send_raw(std::string(1, static_cast<char>(*quirks.unknown_device_message)));
        auto log_file = phone_folder(setup.sim_dir, phone.serial) / "control.jsonl";
        fs::create_directories(log_file.parent_path(), ignored);
        std::thread([fd = streams.control.get(), log_file, &display, &link, &clipboard] {
            run_control(fd, log_file, display, link, clipboard);
        }).detach();
    }
    if (streams.audio) {
        std::optional<std::uint32_t> audio_codec = quirks.audio_codec_id;
        // A codec id set by the scenario wins. Otherwise a request for anything but raw sound is
        // answered with id 1 and a warning, and raw leaves the value empty.
        if (!audio_codec && options.audio_codec != "raw") {
            log_warn(fmt::format("The phone simulator has no {} encoder", options.audio_codec));
            audio_codec = 1;
        }
        std::thread([fd = streams.audio.get(), origin, audio_codec, dir = setup.sim_dir] {
            // A watch of its own: the video loop's is not for other threads.
            FolderWatch own(dir);
            run_audio(fd, origin, audio_codec, [&own] { return own.gone(); });
        }).detach();
    }
    if (clip) {
        ReplaySettings settings{
            {phone.screen_width, phone.screen_height}, phone.replay->fps, quirks.cut_video_after};
        // run finishes before end_server is entered, so its result becomes the process's exit
        // status.
        end_server(ReplayStream(streams.video.get(), display, origin, *clip, settings).run(stop));
    }
    VideoSettings settings{options.max_fps > 0 ? options.max_fps : 60, options.video_bit_rate,
                           quirks.cut_video_after};
    try {
        VideoStream stream(streams.video.get(), display, origin, settings);
        end_server(stream.run(stop));
    } catch (const EncoderError& error) {
        log_error(fmt::format("Encoding error: {}", error.what()));
        end_server(1);
    }
}

}  // namespace talvio::phone_sim
