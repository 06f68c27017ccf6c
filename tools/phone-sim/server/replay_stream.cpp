/*
 * Sends a pre-encoded clip over the video socket at a fixed pace. load_clip reads and splits the
 * whole file up front, so a bad file is reported before any streaming. run then sends the size and
 * configuration and loops over the clip's units, waiting on the display between them so that a
 * reset can interrupt the pause. Packets go out through packets_, whose ended() supplies the exit
 * status once a send fails.
 */
#include "server/replay_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "net/sockets.hpp"
#include "net/unique_fd.hpp"
#include "server/log.hpp"

namespace talvio::phone_sim {
namespace {

// The whole file, or the errno that stopped the reading.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace

std::optional<Clip> load_clip(const std::filesystem::path& file) {
    auto bytes = read_file(file);
    if (!bytes) {
        log_error(fmt::format("Could not read the replay clip {}: {}", file.string(),
                              std::strerror(bytes.error())));
        return std::nullopt;
    }
    try {
        return split_clip(*bytes);
    } catch (const ClipError& problem) {
        log_error(fmt::format("Could not replay the clip {}: {}", file.string(), problem.what()));
        return std::nullopt;
    }
}

// The clip and the display are kept by reference and must outlive the stream.
ReplayStream::ReplayStream(int fd, Display& display, Clock::time_point origin, const Clip& clip,
                           ReplaySettings settings)
    : fd_(fd),
      display_(display),
      origin_(origin),
      clip_(clip),
      settings_(settings),
      packets_(fd, settings.cut_after) {}

int ReplayStream::run(const std::function<bool()>& stop) {
    int fps = settings_.fps > 0 ? settings_.fps : 60;
    auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / fps;
    // Touches refer to the video size, which is the clip's.
    display_.set_video_size(settings_.size);
    auto ended = [&] { return packets_.ended(); };
    if (!packets_.send_size(settings_.size) || !packets_.send_config(clip_.config)) return ended();

    std::size_t at = 0;
    auto next = Clock::now();
    for (;;) {
        bool reset = display_.wait(next);
        if (stop() || peer_gone(fd_)) return 0;
        if (reset) {
            // As a phone's restarted encoder: configuration, then a key frame at once.
            if (!packets_.send_config(clip_.config)) return ended();
            // A decoder that has just been given a new configuration needs a key picture first, so
            // the loop cannot go on from the middle of the clip.
            at = 0;
            next = Clock::now();
        }
        auto now = Clock::now();
        if (now < next) continue;  // woken early, e.g. by a touch or a rotation
        const AccessUnit& unit = clip_.units[at];
        if (!packets_.send_frame(unit.annexb, unit.key, pts_since(origin_))) return ended();
        // With three units `at` runs 0, 1, 2, 0. The presentation times keep rising over the wrap
        // because they come from the clock and not from the clip.
        at = (at + 1) % clip_.units.size();
        next += interval;
        // After a stall the missed slots are dropped, not sent as a burst: with a 16 ms interval,
        // a slot due at 100 and reached at 150 gives 116, which is past, so the next is 166.
        if (next < now) next = now + interval;
    }
}

}  // namespace talvio::phone_sim
