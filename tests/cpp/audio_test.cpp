/*
 * Follows sound from the phone's bytes to the device's samples. Raw 16-bit stereo packets go into
 * a SoundQueue, and render takes frames out at the pace set in PlaybackState and converts them to
 * the device's sample type and channel count. The first tests use the queue and the renderer
 * alone. The later ones feed a prepared byte stream to receive_audio, then look at the statuses it
 * emitted and at what its queue holds.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include "audio/audio_thread.hpp"
#include "audio/playback.hpp"
#include "session_fixture.hpp"

namespace talvio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw frames: each pair is (left, right) as signed 16-bit little-endian.
Bytes raw(std::initializer_list<std::pair<int, int>> frames) {
    Bytes out;
    for (auto [l, r] : frames)
        for (int v : {l, r}) {
            // Low byte first: 16384 is 0x4000 and becomes 00 40, and -32768 becomes 00 80.
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    return out;
}

Bytes silence(std::size_t frames) {
    return Bytes(frames * 4, 0);
}

TEST(SoundQueue, ConvertsWholeFramesAndTrimsToTheNewest) {
    SoundQueue q;
    Bytes packet = raw({{32767, -32768}, {16384, 0}});
    packet.push_back(1);  // 7 or more stray bytes: only whole frames count
    packet.push_back(2);
    packet.push_back(3);
    q.push_packet(packet);
    ASSERT_EQ(q.size(), 2u);
    StereoFrame f;
    ASSERT_TRUE(q.pop(f));
    EXPECT_FLOAT_EQ(f.left, 0.999969482421875f);
    EXPECT_FLOAT_EQ(f.right, -1.0f);
    ASSERT_TRUE(q.pop(f));
    EXPECT_FLOAT_EQ(f.left, 0.5f);
    EXPECT_FALSE(q.pop(f));

    struct Case {
        std::size_t pushed, kept;
    };
    // Up to 7200 frames stay untouched; one more cuts the queue to 1920, not to 7200. At 48000
    // frames a second those are 150 ms and 40 ms.
    for (auto [pushed, kept] : {Case{8000, 1920}, {7200, 7200}, {7201, 1920}, {20000, 1920}}) {
        SoundQueue queue;
        Bytes frames;
        for (std::size_t i = 0; i < pushed; ++i) {
            Bytes one = raw({{static_cast<int>(i % 30000), 0}});
            frames.insert(frames.end(), one.begin(), one.end());
        }
        queue.push_packet(frames);
        EXPECT_EQ(queue.size(), kept) << pushed;
        ASSERT_TRUE(queue.pop(f));
        // The left sample is the frame's index: of 8000 pushed the oldest 6080 go, so the first
        // one popped is 6080.
        EXPECT_FLOAT_EQ(f.left, static_cast<float>((pushed - kept) % 30000) / 32768.0f)
            << "the newest stay";
    }
}

TEST(SoundQueue, GrowsPastItsCapacityInOrder) {
    SoundQueue q(4);
    for (int i = 0; i < 3; ++i) q.push_packet(raw({{i * 3, 0}, {i * 3 + 1, 0}, {i * 3 + 2, 0}}));
    ASSERT_EQ(q.size(), 9u);
    StereoFrame f;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(q.pop(f));
        EXPECT_FLOAT_EQ(f.left * 32768.0f, static_cast<float>(i));
    }
}

TEST(Playback, SampleConversions) {
    struct Case {
        float x;
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
    };
    // Full scale is 32768 for 16 bits and 2147483648 for 32, so 1.0 is just out of range and is
    // held at the maximum, as is 1.5. Fractions are cut towards zero: -0.00001 times 2147483648 is
    // -21474.8 and gives -21474. Unsigned samples are centred on 0x8000, and NaN gives silence in
    // each integer type.
    const Case cases[] = {
        {0.0f, 0, 0x8000, 0},
        {0.999969482421875f, 32767, 0xFFFF, 2147418112},
        {1.0f, 32767, 0xFFFF, 2147483647},
        {1.5f, 32767, 0xFFFF, 2147483647},
        {-1.0f, -32768, 0x0000, -2147483647 - 1},
        {-2.0f, -32768, 0x0000, -2147483647 - 1},
        {0.5f, 16384, 0xC000, 1073741824},
        {-0.00001f, 0, 0x8000, -21474},
        {std::nanf(""), 0, 0x8000, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_i16(c.x), c.i16) << c.x;
        EXPECT_EQ(to_u16(c.x), c.u16) << c.x;
        EXPECT_EQ(to_i32(c.x), c.i32) << c.x;
        // Float samples pass through unclamped, even 1.5 and -2. NaN never equals itself, so the
        // comparison has to be false for it.
        EXPECT_EQ(to_f32(c.x) == c.x, !std::isnan(c.x));
    }
    EXPECT_EQ(to_i32(2147483520.0f / 2147483648.0f), 2147483520);  // the largest exact value
}

// Pushes n frames whose left sample counts up from `first`.
void push_ramp(SoundQueue& q, int first, int n) {
    Bytes frames;
    for (int i = 0; i < n; ++i) {
        // The right sample is the left one negated, so swapped or mixed channels show up.
        Bytes one = raw({{first + i, -(first + i)}});
        frames.insert(frames.end(), one.begin(), one.end());
    }
    q.push_packet(frames);
}

TEST(Playback, WaitsForFortyMillisecondsThenPlaysEveryFrameOnceAtTheSameRate) {
    SoundQueue q;
    PlaybackState s;
    std::vector<float> out(2 * 100);
    // One frame short of the 1920 needed, so rendering gives silence and takes nothing from the
    // queue.
    push_ramp(q, 1, 1919);
    render<float, to_f32>(s, q, false, 2, out.data(), 100);
    EXPECT_FALSE(s.primed);
    EXPECT_EQ(q.size(), 1919u);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    push_ramp(q, 1920, 1);
    render<float, to_f32>(s, q, false, 2, out.data(), 100);
    EXPECT_TRUE(s.primed);
    // With step 1 every frame plays once, one frame after it was queued.
    for (int i = 0; i < 100; ++i) {
        // The ramp began at 1, so the 0 in the first output is the silence before it, and output
        // 99 plays frame 99.
        EXPECT_FLOAT_EQ(out[2 * i] * 32768.0f, static_cast<float>(i)) << i;
        EXPECT_FLOAT_EQ(out[2 * i + 1] * 32768.0f, -static_cast<float>(i)) << i;
    }
    EXPECT_EQ(q.size(), 1920u - 100);
}

TEST(Playback, ResamplesTo44100AndDrainsAt48000PerSecond) {
    SoundQueue q;
    PlaybackState s;
    s.step = 48000.0 / 44100.0;
    // 7000 frames stay below the limit of 7200, so the queue trims none and the count below is
    // purely what render took.
    push_ramp(q, 0, 7000);
    std::vector<std::int16_t> out(2 * 4410);  // 100 ms of device time
    render<std::int16_t, to_i16>(s, q, false, 2, out.data(), 4410);
    EXPECT_NEAR(static_cast<double>(7000 - q.size()), 4800.0, 2.0);
    // Linear interpolation between neighbouring samples of a ramp stays on the ramp.
    for (int i = 1; i < 4410; ++i) EXPECT_GE(out[2 * i], out[2 * (i - 1)]);
    // The last output is number 4409, which lies at about 4798.9 in the ramp, less one for the
    // frame of delay.
    EXPECT_NEAR(out[2 * 4409], 4409 * 48000.0 / 44100.0 - 1, 2.0);
}

TEST(Playback, UnderrunGoesBackToWaiting) {
    SoundQueue q;
    PlaybackState s;
    push_ramp(q, 100, 1920);
    std::vector<float> out(2 * 2000);
    render<float, to_f32>(s, q, false, 2, out.data(), 2000);
    EXPECT_FALSE(s.primed);
    EXPECT_EQ(s.position, 1.0);
    EXPECT_EQ(out[2 * 1999], 0.0f);
    // A few frames are not enough to start again.
    push_ramp(q, 1, 500);
    render<float, to_f32>(s, q, false, 2, out.data(), 10);
    EXPECT_EQ(q.size(), 500u);
}

TEST(Playback, MutedConsumesTheQueueAndChannelsAreMapped) {
    SoundQueue q;
    PlaybackState s;
    push_ramp(q, 1000, 3000);
    std::vector<float> out(2 * 50, 1.0f);
    render<float, to_f32>(s, q, true, 2, out.data(), 50);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(q.size(), 2950u);
    // Unmuting resumes at the current position without another wait.
    render<float, to_f32>(s, q, false, 2, out.data(), 1);
    // The muted call took frames 1000 to 1049, and the next output plays the last frame taken.
    EXPECT_FLOAT_EQ(out[0] * 32768.0f, 1049.0f);

    SoundQueue mono_q;
    PlaybackState mono;
    mono_q.push_packet(raw({{16384, 0}}));
    // The ramp only brings the queue to the 1920 frames that start playback.
    push_ramp(mono_q, 0, 1919);
    std::vector<float> one(2);
    render<float, to_f32>(mono, mono_q, false, 1, one.data(), 2);
    EXPECT_FLOAT_EQ(one[1], 0.25f);  // (0.5 + 0) * 0.5

    SoundQueue six_q;
    PlaybackState six;
    six_q.push_packet(raw({{16384, -16384}}));
    push_ramp(six_q, 0, 1919);
    // The filler 7 would remain in channels that render left alone.
    std::vector<std::int32_t> surround(6 * 2, 7);
    render<std::int32_t, to_i32>(six, six_q, false, 6, surround.data(), 2);
    // Skips the silent first frame of six samples. Left and right land in the first two channels,
    // 0.5 becoming 1073741824, and the other four are zero.
    EXPECT_EQ(std::vector<std::int32_t>(surround.begin() + 6, surround.end()),
              (std::vector<std::int32_t>{1073741824, -1073741824, 0, 0, 0, 0}));
}

TEST(AudioOutput, ChoosesFloatStereoAt48kOrTheDevicesDefault) {
    // RtAudio format bits: 0x1 i8, 0x2 i16, 0x4 i24, 0x8 i32, 0x10 f32, 0x20 f64.
    struct Case {
        DeviceOffer offer;
        unsigned channels, rate;
        unsigned long format;
        std::string unsupported;
    };
    // 48000 wins where the device offers it, even over a default of 44100; otherwise the default
    // rate is used. Float is taken when offered, else the device's own format. i24 and f64 are
    // still returned as the choice, and it is unsupported_format_name that marks them with a name,
    // which is empty for usable formats.
    const Case cases[] = {
        {{2, {44100, 48000}, 44100, 0x10 | 0x2}, 2, 48000, 0x10, ""},
        {{6, {48000}, 48000, 0x10}, 6, 48000, 0x10, ""},
        {{1, {48000}, 48000, 0x10}, 1, 48000, 0x10, ""},
        {{2, {44100}, 44100, 0x10}, 2, 44100, 0x10, ""},
        {{2, {48000}, 48000, 0x2}, 2, 48000, 0x2, ""},
        {{2, {48000}, 48000, 0x4}, 2, 48000, 0x4, "i24"},
        {{2, {48000}, 48000, 0x20}, 2, 48000, 0x20, "f64"},
    };
    for (const Case& c : cases) {
        StreamChoice choice = choose_stream(c.offer);
        EXPECT_EQ(choice.channels, c.channels);
        EXPECT_EQ(choice.rate, c.rate);
        EXPECT_EQ(choice.format, c.format);
        EXPECT_EQ(unsupported_format_name(choice.format), c.unsupported);
    }
}

struct Events : EventSink {
    std::mutex mutex;
    std::vector<Json> statuses;
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex);
        if (event == "audio-status") statuses.push_back(payload);
    }
};

// Runs the audio thread's body on a connection fed with the given bytes, then closed.
std::vector<Json> receive(const Bytes& stream, AudioOpener opener,
                          std::shared_ptr<SharedSoundQueue>* seen = nullptr) {
    auto connection = testing::Connection::make();
    if (!stream.empty()) {
        // Nothing reads until receive_audio runs below, so the stream has to fit in the socket's
        // buffer.
        EXPECT_TRUE(connection.phone.write_all(stream));
    }
    // Replacing the socket closes the phone's end; receive_audio then meets the end of the stream
    // after the last byte and returns.
    connection.phone = Socket();
    Events events;
    AudioInputs in{
        "R58",
        std::move(connection.ours),
        std::make_shared<std::atomic<bool>>(false),
        make_recorder_slot(),
        &events,
        [&](std::shared_ptr<SharedSoundQueue> queue, std::shared_ptr<std::atomic<bool>> muted) {
            // Shares the queue with the caller, so it can be inspected after receive_audio has
            // returned.
            if (seen) *seen = queue;
            return opener(queue, muted);
        }};
    receive_audio(in);
    return events.statuses;
}

struct SilentOutput : AudioOutput {};

std::expected<std::unique_ptr<AudioOutput>, std::string> opens(std::shared_ptr<SharedSoundQueue>,
                                                               std::shared_ptr<std::atomic<bool>>) {
    // This output never takes frames, so everything pushed is still in the queue at the end.
    return std::make_unique<SilentOutput>();
}

TEST(AudioThread, OneStatusPerSessionFromTheCodec) {
    struct Case {
        Bytes stream;
        Json status;
    };
    auto status = [](const char* state, Json message) {
        Json j = Json::object();
        j["serial"] = "R58";
        j["state"] = state;
        j["message"] = message;
        return j;
    };
    // The first four bytes are the codec: 0 and 1 have messages of their own, a zero followed by
    // raw starts playback, and the other values here are shown as eight hexadecimal digits,
    // leading zeros included.
    const Case cases[] = {
        {{0, 0, 0, 0}, status("unavailable", "Sound needs Android 11 or newer.")},
        {{0, 0, 0, 1}, status("unavailable", "The phone could not capture sound.")},
        {{0x6f, 0x70, 0x75, 0x73}, status("unavailable", "Unexpected audio format (6f707573).")},
        {{0, 0, 0, 0x10}, status("unavailable", "Unexpected audio format (00000010).")},
        {{0, 'r', 'a', 'w'}, status("playing", nullptr)},
    };
    for (const Case& c : cases) {
        auto statuses = receive(c.stream, opens);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].dump(), c.status.dump());
    }
    EXPECT_TRUE(receive({0, 'r'}, opens).empty());  // closed before the codec: no event
    auto no_output =
        receive({0, 'r', 'a', 'w'},
                [](auto, auto) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
                    return std::unexpected("no default output device");
                });
    ASSERT_EQ(no_output.size(), 1u);
    EXPECT_EQ(no_output[0]["message"],
              "No sound output on this computer: no default output device");
}

TEST(AudioThread, PlaysMediaPacketsAndDropsConfiguration) {
    Bytes stream = {0, 'r', 'a', 'w'};
    // A packet head is the 8-byte word and the 4-byte size, both high byte first: the 1920 bytes
    // of silence(480) give 00 00 07 80.
    auto add_packet = [&](std::uint64_t word, const Bytes& payload) {
        for (int i = 7; i >= 0; --i) stream.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        for (int i = 3; i >= 0; --i)
            stream.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
        stream.insert(stream.end(), payload.begin(), payload.end());
    };
    add_packet(1ULL << 62, silence(100));     // configuration: not played
    add_packet(1000, {1, 0, 2, 0, 9, 9, 9});  // 7 bytes: one frame
    add_packet(2000, silence(480));
    std::shared_ptr<SharedSoundQueue> queue;
    auto statuses = receive(stream, opens, &queue);
    ASSERT_EQ(statuses.size(), 1u);
    // 1 + 480 frames; the 100 of configuration would have made 581.
    EXPECT_EQ(*queue->with([](SoundQueue& q) { return q.size(); }), 481u);
}

// A phone that announces a huge packet must not make us allocate it: the sound ends there as it
// would on a read failure, with no more memory than a packet may need. Run with the address
// space capped a little above what the process holds, where a 4 GiB buffer cannot be had.
TEST(AudioThreadDeathTest, AnOversizedPacketEndsTheSoundWithoutAllocatingIt) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a cap on the address space, which Windows sets only through a job's "
                    "memory limit and Wine does not enforce; the Linux build runs it";
#else
    Bytes stream = {0, 'r', 'a', 'w'};
    auto add_head = [&](std::uint64_t word, std::uint32_t size) {
        for (int i = 7; i >= 0; --i) stream.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        for (int i = 3; i >= 0; --i) stream.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    };
    add_head(1000, 8);
    stream.insert(stream.end(), 8, 0);
    add_head(2000, 0xFFFFFFF0);
    add_head(3000, 8);  // read as the oversized packet's bytes, or never: not played
    stream.insert(stream.end(), 8, 0);
    auto capped_run = [&] {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The first number in statm is the process's total size in pages; the cap leaves 1 GiB
        // above it, too little for the announced 4294967280 bytes.
        rlim_t cap = pages * 4096 + (rlim_t{1} << 30);
        rlimit limit{cap, cap};
        setrlimit(RLIMIT_AS, &limit);
        std::shared_ptr<SharedSoundQueue> queue;
        receive(stream, opens, &queue);
        // Code 0 needs exactly the two frames from before the oversized packet; another count
        // gives 3.
        std::exit(*queue->with([](SoundQueue& q) { return q.size(); }) == 2 ? 0 : 3);
    };
    // The limit stays in force for the process that sets it, so the run happens in the death
    // test's child.
    EXPECT_EXIT(capped_run(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace talvio
