/*
 * Takes one instant on both the steady and the wall clock, and publishes the wall time as a small
 * JSON file.
 */
#include "server/stream_origin.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

namespace talvio::phone_sim {

StreamOrigin stream_origin_now() {
    auto before = std::chrono::steady_clock::now();
    auto wall = std::chrono::system_clock::now();
    auto after = std::chrono::steady_clock::now();
    // With steady readings of 1000 and 1010 µs the pair gets 1005, so the two clocks' readings are
    // at most half the gap apart.
    return {before + (after - before) / 2, wall};
}

bool write_stream_origin(const std::filesystem::path& file, const StreamOrigin& origin) {
    auto epoch_us =
        std::chrono::duration_cast<std::chrono::microseconds>(origin.wall.time_since_epoch())
            .count();
    auto temporary = file;
    // The process id keeps two writers from sharing a temporary file, and staying in the target's
    // folder keeps the rename within one directory.
    temporary += fmt::format(".{}.tmp", ::getpid());
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << fmt::format("{{\"epochUs\": {}}}\n", epoch_us);
        written = static_cast<bool>(out.flush());
    }
    if (written) std::filesystem::rename(temporary, file, error);
    if (written && !error) return true;
    std::filesystem::remove(temporary, error);
    return false;
}

}  // namespace talvio::phone_sim
