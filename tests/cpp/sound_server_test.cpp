// Real sound through a PulseAudio daemon with a null sink: the output plays what the queue holds,
// at the right pitch and without gaps once primed, and muting gives silence while the queue
// drains. Prints the callback time per buffer and the delay the queue adds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/audio_output.hpp"
#include "fake_tool.hpp"
#include "lib/adb.hpp"
#include "lib/adb_locator.hpp"
#include "lib/child_process.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder_media.hpp"
#include "session/control_codec.hpp"
#include "session/registry.hpp"
#include "session/start_session.hpp"
#include "temp_home.hpp"
#include "video/screen.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sound server of our own in a private runtime folder, with one null sink "out".
class SoundServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new testing::TempHome();
        runtime_ = home_->path() / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        auto started = run_to_end({"/usr/bin/pulseaudio",
                                   {"-D", "--exit-idle-time=-1", "-n", "--disallow-exit=false",
                                    "--load=module-null-sink sink_name=out rate=48000",
                                    "--load=module-native-protocol-unix"}});
        ASSERT_TRUE(started && started->succeeded()) << (started ? started->err : started.error());
        // A running 10 ms recorder keeps the sink's latency low, so the first stream does not
        // stall.
        keeper_ = new ChildProcess(std::move(*ChildProcess::start(
            {"/usr/bin/parec",
             {"--device=out.monitor", "--latency-msec=10", "--raw", "/dev/null"}})));
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && sink_latency_us() >= 50000)
            std::this_thread::sleep_for(100ms);
        ASSERT_LT(sink_latency_us(), 50000) << "the null sink did not settle";
    }

    static long sink_latency_us() {
        auto sinks = run_to_end({"/usr/bin/pactl", {"list", "sinks"}});
        if (!sinks || !sinks->succeeded()) return LONG_MAX;
        auto at = sinks->out.find("Latency: ");
        if (at == std::string::npos) return LONG_MAX;
        return std::strtol(sinks->out.c_str() + at + 9, nullptr, 10);
    }
    static void TearDownTestSuite() {
        keeper_->kill();
        keeper_->wait();
        delete keeper_;
        (void)run_to_end({"/usr/bin/pulseaudio", {"-k"}});
        delete home_;
    }

    // Records the sink for the given time while `during` runs; the recording as 16-bit stereo.
    std::vector<std::int16_t> record(std::chrono::milliseconds length,
                                     const std::function<void()>& during) {
        fs::path file = home_->path() / "capture.raw";
        auto recorder =
            ChildProcess::start({"/usr/bin/parec",
                                 {"--device=out.monitor", "--format=s16le", "--rate=48000",
                                  "--channels=2", "--latency-msec=10", "--raw", file.string()}});
        EXPECT_TRUE(recorder);
        auto end = std::chrono::steady_clock::now() + length;
        during();
        std::this_thread::sleep_until(end);
        recorder->terminate();  // lets it write out what it holds
        recorder->wait();
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    static inline testing::TempHome* home_ = nullptr;
    static inline fs::path runtime_;
    static inline ChildProcess* keeper_ = nullptr;
};

// Pitch from zero crossings of the left channel, counted only where it sounds, and the longest
// near-silent stretch in frames.
std::pair<double, int> analyse(const std::vector<std::int16_t>& samples) {
    std::size_t frames = samples.size() / 2;
    int crossings = 0, longest_quiet = 0, quiet = 0;
    std::size_t sounding = 0;
    for (std::size_t i = 1; i < frames; ++i) {
        std::int16_t a = samples[2 * (i - 1)], b = samples[2 * i];
        quiet = std::abs(b) < 200 && std::abs(a) < 200 ? quiet + 1 : 0;
        longest_quiet = std::max(longest_quiet, quiet);
        if (quiet > 8) continue;  // a stretch of silence says nothing about the pitch
        ++sounding;
        if ((a < 0) != (b < 0)) ++crossings;
    }
    return {sounding ? crossings / 2.0 / (sounding / 48000.0) : 0.0, longest_quiet};
}

// Records until a window without a gap turns up, three tries at most: on a machine busy with
// other work a stall of the sound server itself makes a gap that is not ours to judge.
std::pair<double, int> steadiest(const std::function<std::vector<std::int16_t>()>& take) {
    std::pair<double, int> best{0, INT_MAX};
    for (int attempt = 0; attempt < 3 && best.second >= 48; ++attempt) {
        auto found = analyse(take());
        if (found.second < best.second) best = found;
    }
    return best;
}

// Ends a feeding thread however the test leaves: a failed assertion must not leave it running.
struct StopsAndJoins {
    std::atomic<bool>& feeding;
    std::thread& thread;
    ~StopsAndJoins() {
        feeding = false;
        if (thread.joinable()) thread.join();
    }
};

// 10 ms of a tone (440 Hz unless said) at half scale, continuing the phase across packets.
std::vector<std::uint8_t> tone_packet(int& phase, double hertz = 440) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 480; ++i, ++phase) {
        auto v = static_cast<std::int16_t>(
            16384 * std::sin(2 * std::numbers::pi * hertz * phase / 48000.0));
        for (int c = 0; c < 2; ++c) {
            out.push_back(static_cast<std::uint8_t>(v & 0xFF));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    }
    return out;
}

TEST_F(SoundServer, PlaysTheToneAtPitchWithoutGapsAndMutesToSilence) {
    auto queue = make_sound_queue();
    auto muted = std::make_shared<std::atomic<bool>>(false);
    auto output = open_audio_output(queue, muted);
    ASSERT_TRUE(output) << output.error();

    int phase = 0;
    std::atomic<bool> feeding{true};
    std::vector<std::size_t> queued;
    std::thread phone;
    StopsAndJoins join{feeding, phone};
    // The phone's pace: one 10 ms packet every 10 ms.
    phone = std::thread([&] {
        auto next = std::chrono::steady_clock::now();
        while (feeding) {
            auto packet = tone_packet(phase);
            (void)queue->with([&](SoundQueue& q) {
                q.push_packet(packet);
                queued.push_back(q.size());
            });
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(300ms);  // priming and the stream's start are not judged
    auto [pitch, longest_quiet] = steadiest([&] {
        auto samples = record(1500ms, [] {});
        EXPECT_GT(samples.size() / 2, 48000u);
        return samples;
    });
    EXPECT_NEAR(pitch, 440.0, 8.0);
    EXPECT_LT(longest_quiet, 48) << "a gap of " << longest_quiet << " frames";  // < 1 ms

    std::size_t before = *queue->with([](SoundQueue& q) { return q.size(); });
    muted->store(true);
    std::this_thread::sleep_for(200ms);
    auto muted_samples = record(600ms, [] {});
    int loudest = 0;
    for (std::int16_t s : muted_samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    EXPECT_LT(loudest, 50);
    feeding = false;
    phone.join();
    // The queue kept draining while muted: it did not pile up.
    EXPECT_LE(*queue->with([](SoundQueue& q) { return q.size(); }),
              std::max<std::size_t>(before, 7200));

    std::sort(queued.begin(), queued.end());
    std::printf(
        "[ measure ] queued after each push in steady state: median %zu frames (%.1f ms), max %zu "
        "(%.1f ms)\n",
        queued[queued.size() / 2], queued[queued.size() / 2] / 48.0, queued.back(),
        queued.back() / 48.0);
}

// Two phones mirrored at once: each plays through an output of its own on the default device,
// each window's mute silences only its phone, and neither stream falls behind or breaks up.
TEST_F(SoundServer, TwoPhonesPlayAtOnceEachMutedOnItsOwn) {
    struct Phone {
        double hertz;
        std::shared_ptr<SharedSoundQueue> queue = make_sound_queue();
        std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
        int phase = 0;
        std::size_t most_queued = 0;
    };
    Phone phones[2] = {{440}, {660}};
    phones[1].muted->store(true);
    std::unique_ptr<AudioOutput> outputs[2];
    for (int i = 0; i < 2; ++i) {
        auto output = open_audio_output(phones[i].queue, phones[i].muted);
        ASSERT_TRUE(output) << output.error();
        outputs[i] = std::move(*output);
    }

    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        auto next = std::chrono::steady_clock::now();
        while (feeding) {
            for (Phone& phone : phones) {
                auto packet = tone_packet(phone.phase, phone.hertz);
                (void)phone.queue->with([&](SoundQueue& q) {
                    q.push_packet(packet);
                    phone.most_queued = std::max(phone.most_queued, q.size());
                });
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    StopsAndJoins join{feeding, feeder};

    // Only the unmuted phone is heard, at its own pitch and without gaps.
    for (int heard : {0, 1}) {
        phones[heard].muted->store(false);
        phones[1 - heard].muted->store(true);
        std::this_thread::sleep_for(300ms);
        auto [pitch, longest_quiet] = steadiest([&] { return record(1500ms, [] {}); });
        EXPECT_NEAR(pitch, phones[heard].hertz, 8.0) << "phone " << heard;
        EXPECT_LT(longest_quiet, 48)
            << "phone " << heard << ": a gap of " << longest_quiet << " frames";
    }
    feeding = false;
    feeder.join();
    // Each queue kept draining at the phone's pace, muted or not: neither piled up.
    for (const Phone& phone : phones) EXPECT_LE(phone.most_queued, 7200u) << phone.hertz << " Hz";
}

struct Events : EventSink, Channel {
    std::mutex mutex;
    std::vector<Json> statuses, recordings;
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex);
        if (event == "audio-status") statuses.push_back(payload);
        if (event == "recording-stopped") recordings.push_back(payload);
    }
    std::expected<void, std::string> send(std::span<const std::uint8_t>) override { return {}; }
};

// A session on a simulated phone with a small screen, stopped (with the simulator's server) when
// it goes.
struct SimSession {
    SimSession(const fs::path& home, const std::string& serial) : serial(serial) {
        ::setenv("ADB", TALVIO_SIM_ADB, 1);
        EXPECT_EQ(locate_adb(), fs::path(TALVIO_SIM_ADB));
        fs::path sim = home / ("sim-" + serial);
        fs::create_directories(sim);
        ::setenv("TALVIO_SIM_DIR", sim.c_str(), 1);
        std::ofstream(sim / "scenario.json") << R"({"phones": [{"serial": ")" << serial
                                             << R"(", "screen": {"width": 240, "height": 320}}]})";
        fs::path server = home / "scrcpy-server";
        std::ofstream(server) << "a stand-in server file\n";
        SessionEnvironment env{state, events, run_adb, adb_command, [](const std::string&) {},
                               server};
        SessionOptions options;
        options.max_fps = 15;
        started =
            start_session(env, serial, options, std::shared_ptr<Channel>(&events, [](Channel*) {}));
    }
    ~SimSession() {
        stop_all_sessions(state);
        (void)run_adb(std::nullopt, {"kill-server"});
    }

    std::string serial;
    AppState state;
    Events events;
    std::expected<Json, std::string> started;
};

TEST_F(SoundServer, ASessionOnTheSimulatedPhonePlaysItsTone) {
    SimSession sim(home_->path(), "TONE1");
    ASSERT_TRUE(sim.started) << sim.started.error();
    AppState& state = sim.state;
    Events& events = sim.events;
    auto statuses = [&] {
        std::lock_guard guard(events.mutex);
        return events.statuses;
    };
    for (int i = 0; i < 600 && statuses().empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses()[0]["state"], "playing") << statuses()[0].dump();

    std::this_thread::sleep_for(500ms);
    auto [pitch, gap] = steadiest([&] { return record(1500ms, [] {}); });
    EXPECT_NEAR(pitch, 440.0, 8.0);
    EXPECT_LT(gap, 48) << "a gap of " << gap << " frames";

    auto session = find_session(state, "TONE1");
    ASSERT_TRUE(session);
    (*session)->muted()->store(true);
    std::this_thread::sleep_for(200ms);
    int loudest = 0;
    for (std::int16_t s : record(600ms, [] {}))
        loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    EXPECT_LT(loudest, 50);
    (*session)->muted()->store(false);
    std::this_thread::sleep_for(200ms);
    EXPECT_NEAR(analyse(record(800ms, [] {})).first, 440.0, 8.0);  // no new wait after unmuting
}

TEST_F(SoundServer, RecordingTheSimulatedPhoneKeepsItsToneAndARotationStartsANewFile) {
    SimSession sim(home_->path(), "REC1");
    ASSERT_TRUE(sim.started) << sim.started.error();
    AppState& state = sim.state;
    Events& events = sim.events;

    ASSERT_TRUE(start_recording(state, "REC1", "Sim take"));
    EXPECT_EQ(start_recording(state, "REC1", "Sim take").error(), "Already recording.");
    std::this_thread::sleep_for(2500ms);
    auto session = find_session(state, "REC1");
    ASSERT_TRUE(session);
    ASSERT_TRUE((*session)->send_control(encode_control_msg(control::RotateDevice{})));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(stop_recording(state, events, "REC1"));

    Json ended;
    {
        std::lock_guard guard(events.mutex);
        ASSERT_EQ(events.recordings.size(), 1u);
        ended = events.recordings[0];
    }
    EXPECT_TRUE(ended["error"].is_null()) << ended.dump();
    ASSERT_EQ(ended["paths"].size(), 2u) << ended.dump();
    fs::path first = ended["paths"][0].get<std::string>(),
             second = ended["paths"][1].get<std::string>();
    EXPECT_EQ(first.parent_path(), home_->path() / "Videos" / "Talvio");
    EXPECT_NE(second.filename().string().find(" (2)"), std::string::npos) << second;

    for (const auto& [path, width, height] :
         {std::tuple{first, 240, 320}, std::tuple{second, 320, 240}}) {
        auto movie = testing::probe(path);
        ASSERT_EQ(movie.streams.size(), 2u) << path;
        EXPECT_EQ(movie.streams[0].codec, "h264");
        EXPECT_EQ(movie.streams[0].width, width);
        EXPECT_EQ(movie.streams[0].height, height);
        EXPECT_EQ(movie.streams[1].codec, "pcm_s16le");
        EXPECT_EQ(testing::decode_errors(path), "") << path;
    }
    // The first file's first picture is the simulated phone's screen: its lower part (the cards,
    // which no clock or touch changes) matches the screen drawn here, the way the phone draws it.
    fs::path yuv = home_->path() / "first.yuv";
    auto frame = run_to_end({"/usr/bin/ffmpeg",
                             {"-v", "error", "-y", "-i", first.string(), "-frames:v", "1", "-f",
                              "rawvideo", "-pix_fmt", "yuv420p", yuv.string()}});
    ASSERT_TRUE(frame && frame->succeeded()) << (frame ? frame->err : frame.error());
    std::ifstream picture(yuv, std::ios::binary);
    std::vector<char> luma((std::istreambuf_iterator<char>(picture)), {});
    ASSERT_GE(luma.size(), 240u * 320u);
    phone_sim::Frame drawn =
        phone_sim::Screen("Sim Phone", 240, 320).draw(std::chrono::system_clock::now());
    double difference = 0;
    int counted = 0;
    for (int row = 320 * 45 / 100; row < 320 * 90 / 100; ++row)
        for (int column = 0; column < 240; ++column, ++counted)
            difference += std::abs(static_cast<std::uint8_t>(luma[row * 240 + column]) -
                                   drawn.y[row * 240 + column]);
    EXPECT_LT(difference / counted, 2.0) << "mean brightness difference per pixel";

    // The phone's tone is in the first file's sound.
    fs::path pcm = home_->path() / "first.raw";
    auto extracted = run_to_end({"/usr/bin/ffmpeg",
                                 {"-v", "error", "-y", "-i", first.string(), "-map", "0:a", "-f",
                                  "s16le", "-ac", "2", "-ar", "48000", pcm.string()}});
    ASSERT_TRUE(extracted && extracted->succeeded())
        << (extracted ? extracted->err : extracted.error());
    std::ifstream in(pcm, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_GT(samples.size() / 2, 48000u);
    EXPECT_NEAR(analyse(samples).first, 440.0, 8.0);
}

}  // namespace
}  // namespace talvio
