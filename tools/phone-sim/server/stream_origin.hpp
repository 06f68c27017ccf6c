#pragma once

// Time zero of the presentation times on both clocks, so a benchmark can tell when the phone
// sent a packet: the origin's wall-clock time plus the packet's presentation time.

#include <chrono>
#include <filesystem>

namespace talvio::phone_sim {

struct StreamOrigin {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

// Both clocks read together: the wall time is matched to the middle of two steady readings.
StreamOrigin stream_origin_now();

// Writes {"epochUs": <microseconds since the Unix epoch>} to `file` through a temporary file
// and a rename, so a reader never sees half of it. False when it could not.
bool write_stream_origin(const std::filesystem::path& file, const StreamOrigin& origin);

}  // namespace talvio::phone_sim
