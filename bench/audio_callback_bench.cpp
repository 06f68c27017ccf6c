// Time the device callback's work for one 256-frame buffer: lock, pop, interpolate, convert.
// Prints the median and the worst of many buffers at 48 kHz and 44.1 kHz devices.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "audio/playback.hpp"

using namespace talvio;

int main() {
    for (double rate : {48000.0, 44100.0}) {
        auto queue = make_sound_queue();
        PlaybackState state;
        state.step = kStreamRate / rate;
        std::vector<std::uint8_t> packet(480 * 4, 0x11);
        std::vector<float> out(256 * 2);
        std::vector<double> times;
        for (int i = 0; i < 20000; ++i) {
            // The phone's side keeps the queue fed as it would: 10 ms packets.
            if (i % 2 == 0) (void)queue->with([&](SoundQueue& q) { q.push_packet(packet); });
            auto begin = std::chrono::steady_clock::now();
            {
                auto q = queue->lock();
                render<float, to_f32>(state, **q, false, 2, out.data(), 256);
            }
            times.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                    .count());
        }
        std::sort(times.begin(), times.end());
        std::printf(
            "device at %.0f Hz: callback per 256-frame buffer median %.2f us, p99 %.2f us, worst "
            "%.2f us\n",
            rate, times[times.size() / 2], times[times.size() * 99 / 100], times.back());
    }
}
