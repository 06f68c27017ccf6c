// What the simulated phone's video costs: drawing and encoding time per frame, and the CPU it
// would take to keep up at 60 fps, for common phone screen sizes. Usage: encode_bench [frames]

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "video/encoder.hpp"
#include "video/screen.hpp"

namespace {

using namespace talvio::phone_sim;
using Clock = std::chrono::steady_clock;

// Sums user and system time over all threads of the process, so work done on libx264's own threads
// counts too. Only the difference between two calls means anything here.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Drives one Screen and one H264Encoder through `warm_up + frames` frames and prints the averages.
// `frames` must be at least 1, since the mean, p95 and max below all need a sample; main() passes
// 10 or more.
void bench(int width, int height, int fps, int frames) {
    Screen screen("Bench phone", width, height);
    H264Encoder encoder(width, height, fps, 8'000'000);
    Frame frame;
    auto start_time = Screen::Time{} + std::chrono::hours(12);
    // Whole microseconds: 1,000,000 / 60 gives 16,666, so 60 frames span 999,960 µs of simulated
    // time.
    auto frame_time = std::chrono::microseconds(1'000'000 / fps);

    std::vector<double> draw_ms, encode_ms;
    std::size_t bytes = 0;
    int warm_up = 10;
    double cpu_start = 0;
    Clock::time_point wall_start;
    for (int i = 0; i < warm_up + frames; ++i) {
        // The first ten frames are drawn and encoded like the rest, but both clocks start after
        // them, so first allocations and the opening key frame stay out of the figures.
        if (i == warm_up) {
            cpu_start = cpu_seconds();
            wall_start = Clock::now();
        }
        // A finger circling the middle of the screen, typing now and then.
        double angle = i * 0.1;
        int x = width / 2 + static_cast<int>(width / 3 * std::cos(angle));
        int y = height / 2 + static_cast<int>(height / 4 * std::sin(angle));
        // A DOWN every 120 frames and MOVE otherwise, never an UP: the finger stays pressed and
        // each DOWN starts a new stroke.
        screen.touch(i % 120 == 0 ? 0 : 2, x, y);
        if (i % 15 == 0) screen.text("typing ");
        if (i % 30 == 0) screen.key(i % 60 == 0 ? 0 : 1, 29, 0x1000);

        auto now = start_time + i * frame_time;
        auto t0 = Clock::now();
        screen.draw(frame, now);
        auto t1 = Clock::now();
        auto packets = encoder.encode(frame, std::chrono::microseconds(i * frame_time).count());
        auto t2 = Clock::now();
        if (i < warm_up) continue;
        draw_ms.push_back(ms(t1 - t0));
        encode_ms.push_back(ms(t2 - t1));
        for (const auto& packet : packets) bytes += packet.annexb.size();
    }
    double cpu = cpu_seconds() - cpu_start;
    double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    double video_seconds = static_cast<double>(frames) / fps;

    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double d : v) sum += d;
        return sum / static_cast<double>(v.size());
    };
    // Takes its vector by value, so sorting leaves the caller's samples in frame order. For 300
    // samples the index is 0.95 * 299 = 284.05, cut to 284.
    auto p95 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(0.95 * static_cast<double>(v.size() - 1))];
    };
    fmt::print("{}x{} @ {} fps, {} frames\n", width, height, fps, frames);
    fmt::print("  draw    {:6.2f} ms mean, {:6.2f} ms p95\n", mean(draw_ms), p95(draw_ms));
    fmt::print("  encode  {:6.2f} ms mean, {:6.2f} ms p95, {:6.2f} ms max\n", mean(encode_ms),
               p95(encode_ms), *std::max_element(encode_ms.begin(), encode_ms.end()));
    // CPU is set against the video's playing time, not the run's wall time: 2.5 s of CPU for 5 s
    // of video is 50%. It can pass 100% when the encoder uses several threads.
    fmt::print(
        "  fastest {:6.1f} fps; CPU {:.2f} s for {:.2f} s of video: {:.0f}% of one core "
        "at {} fps ({} cores here)\n",
        frames / wall, cpu, video_seconds, 100 * cpu / video_seconds, fps,
        std::thread::hardware_concurrency());
    fmt::print("  stream  {:.2f} Mbit/s\n", bytes * 8 / video_seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi() gives 0 for text that is not a number, which then becomes the minimum of 10 frames.
    int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    quiet_codec_logs();
    try {
        bench(720, 1600, 60, frames);
        bench(1080, 2400, 60, frames);
    } catch (const std::exception& error) {
        fmt::print(stderr, "encode_bench: {}\n", error.what());
        return 1;
    }
    return 0;
}
