// What recording costs: the bytes per second the movie writer sustains, and the CPU time that a
// minute of 16 Mbit/s video at 60 frames a second with 48 kHz stereo sound takes through the
// recorder slot. Files go to a temporary folder (or the one given) and are removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "recorder/movie_writer.hpp"
#include "recorder/recording.hpp"

using namespace talvio;
namespace fs = std::filesystem;

namespace {

// The same bytes configure the writer directly and go along with each frame offered to the
// recorder slot, so both measurements use one stream setup.
const std::vector<std::uint8_t> kConfig = {0,    0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xd9,
                                           0x00, 0, 0, 0, 1,    0x68, 0xce, 0x3c, 0x80};

// A slice unit of that size with no zero bytes, so it has no start code inside, as real ones.
std::vector<std::uint8_t> frame_payload(std::size_t size, bool key, std::mt19937& random) {
    // The five-byte head counts towards size, so a frame comes out exactly size bytes long, for
    // size of 5 or more.
    std::vector<std::uint8_t> payload = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    // The distribution draws int because the standard doesn't define it for 8-bit types; each
    // value is narrowed afterwards.
    std::uniform_int_distribution<int> byte(1, 255);
    while (payload.size() < size) payload.push_back(static_cast<std::uint8_t>(byte(random)));
    return payload;
}

// CPU time of the whole process, all threads together, so work done on another thread counts as
// well.
double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes 1 GiB straight to a MovieWriter, without the recorder slot: 4096 frames of 256 KiB,
// cycling through 16 prepared ones.
void writer_throughput(const fs::path& dir) {
    std::mt19937 random(1);
    std::vector<std::vector<std::uint8_t>> frames;
    // Built before the clocks start, so generating random bytes isn't charged to the writer. The
    // fixed seed gives the same bytes on each run.
    for (int i = 0; i < 16; ++i) frames.push_back(frame_payload(256 * 1024, i == 0, random));
    const std::uint64_t total = 1024ull * 1024 * 1024;
    fs::path path = dir / "throughput.mov";
    auto writer = MovieWriter::create(path, {kConfig, 1080, 2340, 0, false});
    if (!writer) {
        std::printf("cannot create %s: %s\n", path.string().c_str(), writer.error().c_str());
        return;
    }
    double wall = wall_seconds(), cpu = cpu_seconds();
    std::uint64_t written = 0, pts = 0;
    for (std::size_t i = 0; written < total; ++i) {
        const auto& f = frames[i % frames.size()];
        if (!writer->write_video(pts, i % 60 == 0, f)) {
            std::printf("write failed\n");
            return;
        }
        written += f.size();
        pts += 16'666;
    }
    // finish() runs before the clocks are read, so its cost is part of the reported rate; removing
    // the file comes after and is not.
    auto finished = writer->finish();
    wall = wall_seconds() - wall;
    cpu = cpu_seconds() - cpu;
    fs::remove(path);
    std::printf(
        "writer: %.0f MiB of 256 KiB frames in %.2f s wall (%.2f s CPU): %.0f MiB/s, "
        "with the final sync%s\n",
        static_cast<double>(written) / (1 << 20), wall, cpu,
        static_cast<double>(written) / (1 << 20) / wall, finished ? "" : " (failed)");
}

void recorded_minute(const fs::path& dir) {
    std::mt19937 random(2);
    // 16,000,000 bits / 8 / 60 = 33,333 bytes a frame.
    const std::size_t frame_bytes = 16'000'000 / 8 / 60;
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(frame_payload(frame_bytes, i == 0, random));
    std::vector<std::uint8_t> sound(480 * 4, 0x11);

    auto slot = make_recorder_slot();
    bool failed = false;
    // Once an end carries an error, failed stays true, and the result line is marked even if the
    // final stop succeeds.
    auto stopped = [&](RecordingEnd end) { failed = failed || end.error.has_value(); };
    (void)arm_recording(*slot, std::make_unique<MovieRecording>(dir / "minute", true));
    double wall = wall_seconds(), cpu = cpu_seconds();
    const std::uint64_t start = 1'000'000;
    std::uint64_t sound_us = 0;
    for (int i = 0; i < 60 * 60; ++i) {
        // Multiplying before dividing keeps rounding from adding up: frame 1 lands at 1,016,666
        // and frame 60 at exactly 2,000,000.
        const std::uint64_t pts = start + static_cast<std::uint64_t>(i) * 1'000'000 / 60;
        const auto& f = frames[i % frames.size()];
        // 120 is a multiple of the 8 prepared frames, so a frame flagged as key is frames[0], the
        // one built with the key head.
        bool key = i % 120 == 0;
        offer_video(*slot, {f, key, pts, kConfig, 1080, 2340}, stopped);
        // Sound arrives in 10 ms packets, interleaved with the video.
        while (start + sound_us <= pts) {
            // Catches up to the picture's time: frame 0 brings one packet (0 ms), frame 1 one (10
            // ms), frame 2 two (20 and 30 ms).
            offer_audio(*slot, start + sound_us, sound, stopped);
            sound_us += 10'000;
        }
    }
    RecordingEnd end;
    // end is read right below, so the callback has to have run by the time this call returns.
    stop_recording_in(*slot, [&](RecordingEnd e) { end = std::move(e); });
    wall = wall_seconds() - wall;
    cpu = cpu_seconds() - cpu;
    std::uintmax_t size = end.paths.empty() ? 0 : fs::file_size(end.paths[0]);
    for (const auto& p : end.paths) fs::remove(p);
    // The percentage is against the 60 s the movie lasts, not the wall time of the loop: 600 ms of
    // CPU prints as 1%.
    std::printf(
        "one recorded minute at 16 Mbit/s, 60 fps, with sound: %.1f MiB file, %.0f ms CPU "
        "(%.2f%% of one core), %.0f ms wall%s\n",
        static_cast<double>(size) / (1 << 20), cpu * 1000, cpu / 60 * 100, wall * 1000,
        failed || end.error ? " (failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // A folder given by the caller is kept and only the movies in it are removed. The default one
    // has the process id in its name, so parallel runs don't share it, and is deleted whole at the
    // end.
    fs::path dir = argc > 1 ? fs::path(argv[1])
                            : fs::temp_directory_path() /
                                  ("talvio-recorder-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writer_throughput(dir);
    recorded_minute(dir);
    if (argc <= 1) fs::remove_all(dir);
}
