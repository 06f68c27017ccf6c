/*
 * Drives the start and stop commands against a fake phone made of socket pairs and checks the
 * replies, the emitted events, the bytes sent to the phone and the finished movie. The fixture
 * registers one session under "R58"; a start looks it up and fills its recorder slot, video then
 * reaches that slot through the real relay or by hand, and a stop empties it and emits
 * "recording-stopped". `Events` is shared between the test thread and the relay thread, so its
 * list is read under its mutex. A recording has to be started before the video is fed, since the
 * test streams open with a key frame.
 */
#include "recorder/recording_commands.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "lib/app_commands.hpp"
#include "lib/output_folders.hpp"
#include "recorder_media.hpp"
#include "session/registry.hpp"
#include "session/relay.hpp"
#include "session_fixture.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace talvio::testing;
using namespace std::chrono_literals;

// Keeps events in arrival order. The relay thread emits while the test thread reads, so `mutex`
// guards `seen`.
struct Events : EventSink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> seen;

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex);
        seen.emplace_back(std::string(event), payload);
        changed.notify_all();
    }
    // Returns copies, so the caller can inspect them after the lock is released while more events
    // arrive.
    std::vector<std::pair<std::string, Json>> named(const std::string& name) {
        std::lock_guard guard(mutex);
        std::vector<std::pair<std::string, Json>> out;
        for (auto& e : seen)
            if (e.first == name) out.push_back(e);
        return out;
    }
    // The predicate searches the whole list, so an event that arrived before the call counts and
    // no wake-up can be missed. Gives false after 30 seconds without the event.
    bool wait_for(const std::string& name) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] {
            for (auto& e : seen)
                if (e.first == name) return true;
            return false;
        });
    }
};

// Counts what the relay forwards, so a test knows when the recorder has seen every packet.
struct CountingChannel : Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
    std::expected<void, std::string> send(std::span<const std::uint8_t>) override {
        std::lock_guard guard(mutex);
        ++count;
        changed.notify_all();
        return {};
    }
    // Waits until at least `n` packets were forwarded, or returns false after 30 seconds.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return count >= n; });
    }
};

// Bytes waiting on the phone's end of the control connection, without blocking.
ByteVec pending(Socket& socket) {
    ByteVec got(64);
    ssize_t n = ::recv(socket.fd(), got.data(), got.size(), MSG_DONTWAIT);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
}

// Frames a payload as the relay reads it: an 8-byte header, a 4-byte length, both big-endian, then
// the data. Three bytes of payload make 15 bytes, with 0 0 0 3 as the length.
ByteVec packet(std::uint64_t header, std::span<const std::uint8_t> payload) {
    ByteVec out;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
    auto size = static_cast<std::uint32_t>(payload.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Twelve bytes without a payload: a marker word, then width and height big-endian. 320 by 240 ends
// in 00 00 01 40 00 00 00 F0.
ByteVec size_packet(std::uint32_t width, std::uint32_t height) {
    ByteVec out = {0x80, 0, 0, 0};
    for (std::uint32_t v : {width, height})
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

class RecordingCommands : public ::testing::Test {
  protected:
    void SetUp() override { make_session(true); }
    void TearDown() override {
        if (session) session->stop();
        // The relay thread emits its last event after the stop; it must find `events` alive.
        if (relay_started) {
            EXPECT_TRUE(events.wait_for("session-ended"));
        }
    }

    // The relay gets a duplicate of our video socket, so it reads through a handle of its own.
    // `events` goes to the session, and the same object is later handed to the relay, which puts
    // both sources in one ordered list.
    void make_session(bool with_control) {
        auto copy = rig.video.ours.duplicate();
        ASSERT_TRUE(copy);
        relay_socket = std::move(*copy);
        session = rig.make("R58", 27183, with_control, &events);
        ASSERT_TRUE(register_session(state, session));
    }

    fs::path folder() { return home.path() / "Videos" / "Talvio"; }

    // The first test is whether the lock was obtained, the second whether the slot holds a
    // recording. An unobtainable lock therefore also reads as not armed.
    bool armed() {
        auto held = session->recorder()->lock();
        return held && **held;
    }

    // Bypasses the relay and offers the frames on the test thread. The recording must survive the
    // whole stream, so a call of the end callback fails the test.
    void feed_by_hand(const H264Stream& s) {
        std::uint64_t pts = 1'000'000;
        for (const AccessUnit& f : s.frames) {
            offer_video(*session->recorder(), {f.payload, f.key, pts, s.config, s.width, s.height},
                        [](RecordingEnd) { ADD_FAILURE() << "the recording stopped"; });
            pts += 33'333;
        }
    }

    // The phone's side of the video stream, through the real relay.
    void stream_through_relay(const H264Stream& s) {
        auto channel = std::make_shared<CountingChannel>();
        // Set before the relay starts, so that TearDown waits for its last event even if an
        // assertion below ends the test early.
        relay_started = true;
        start_video_relay({"R58", std::move(relay_socket), channel, std::make_shared<ServerLog>(),
                           session->recorder(), &events});
        ByteVec bytes = size_packet(s.width, s.height);
        // Bit 62 of the header marks the parameter sets and bit 61 a key frame; the lower bits
        // carry the time in microseconds.
        ByteVec config = packet(std::uint64_t{1} << 62, s.config);
        bytes.insert(bytes.end(), config.begin(), config.end());
        std::uint64_t pts = 2'000'000;
        for (const AccessUnit& f : s.frames) {
            ByteVec p = packet(pts | (f.key ? std::uint64_t{1} << 61 : 0), f.payload);
            bytes.insert(bytes.end(), p.begin(), p.end());
            pts += 33'333;
        }
        ASSERT_TRUE(rig.video.phone.write_all(bytes));
        // One send is expected for the size, one for the configuration and one per frame, 32 for a
        // 30-frame stream. Without this wait a stop could overtake frames still in the socket and
        // the movie would come out short.
        ASSERT_TRUE(channel->wait_for(2 + s.frames.size()));
    }

    TempHome home;
    AppState state;
    Events events;
    SessionRig rig;
    Socket relay_socket;
    bool relay_started = false;
    std::shared_ptr<Session> session;
};

TEST_F(RecordingCommands, StartArmsTheSlotAndAsksThePhoneForAKeyFrame) {
    ASSERT_TRUE(start_recording(state, "R58", "My clip"));
    // The whole content is compared, so this also proves that nothing but the one-byte request was
    // sent.
    EXPECT_EQ(pending(rig.control.phone), ByteVec{0x11});
    EXPECT_TRUE(armed());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_TRUE(events.named("recording-stopped").empty());
}

TEST_F(RecordingCommands, ASecondStartIsRefusedWithoutAnotherRequest) {
    ASSERT_TRUE(start_recording(state, "R58", "One"));
    auto second = start_recording(state, "R58", "Two");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already recording.");
    // Read only after both attempts; a request from the refused start would show up as a second
    // byte.
    EXPECT_EQ(pending(rig.control.phone), ByteVec{0x11});
}

TEST_F(RecordingCommands, AnUnknownPhoneIsNotConnected) {
    auto started = start_recording(state, "nope", "Clip");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "nope is not connected");
    auto stopped = stop_recording(state, events, "nope");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "nope is not connected");
}

TEST_F(RecordingCommands, StopWithoutARecordingEmitsNothing) {
    EXPECT_TRUE(stop_recording(state, events, "R58"));
    EXPECT_TRUE(events.named("recording-stopped").empty());
}

TEST_F(RecordingCommands, StopBeforeAnyKeyFrameReportsNoFiles) {
    ASSERT_TRUE(start_recording(state, "R58", "Clip"));
    ASSERT_TRUE(stop_recording(state, events, "R58"));
    auto stopped = events.named("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // Compared as text, which pins the order of the keys, the empty list and the explicit null as
    // well as the values.
    EXPECT_EQ(stopped[0].second.dump(), R"({"serial":"R58","paths":[],"error":null})");
    EXPECT_FALSE(armed());
}

TEST_F(RecordingCommands, TheRelaysFramesLandInTheNamedFile) {
    ASSERT_TRUE(start_recording(state, "R58", "Demo: take 1/2"));
    stream_through_relay(encode_test_video(home.path(), 320, 240, 1.0));
    ASSERT_TRUE(stop_recording(state, events, "R58"));
    auto stopped = events.named("recording-stopped");
    ASSERT_EQ(stopped.size(), 1u);
    // The colon and the slash in the name each become an underscore; left alone, the slash would
    // have named a subfolder.
    fs::path file = folder() / "Demo_ take 1_2.mov";
    Json expected = Json::object();
    expected["serial"] = "R58";
    expected["paths"] = Json::array({file.string()});
    expected["error"] = nullptr;
    EXPECT_EQ(stopped[0].second, expected);
    expect_movie(file, {320, 240, 30, 1.0});
}

TEST_F(RecordingCommands, StoppingTheSessionFinishesTheRecordingFirst) {
    ASSERT_TRUE(start_recording(state, "R58", "Clip"));
    stream_through_relay(encode_test_video(home.path(), 320, 240, 1.0));
    ASSERT_TRUE(stop_session(state, "R58"));
    ASSERT_TRUE(events.wait_for("session-ended"));
    std::vector<std::string> order;
    {
        // The relay thread may still hold a reference to the sink, so even this direct look at the
        // list takes the lock.
        std::lock_guard guard(events.mutex);
        for (auto& e : events.seen) order.push_back(e.first);
    }
    // The exact list shows that the file was finished before the session's end was announced, and
    // that neither event came twice.
    EXPECT_EQ(order, (std::vector<std::string>{"recording-stopped", "session-ended"}));
    auto stopped = events.named("recording-stopped");
    EXPECT_EQ(stopped[0].second["paths"], Json::array({(folder() / "Clip.mov").string()}));
    expect_movie(folder() / "Clip.mov", {320, 240, 30, 1.0});
}

TEST_F(RecordingCommands, ALostControlConnectionFailsTheStartButTheRecordingStaysArmed) {
    // A shutdown, not a close: a child being started may briefly hold a copy of the handle.
    rig.control.phone.shutdown_both();
    auto started = start_recording(state, "R58", "Clip");
    ASSERT_FALSE(started);
    // The text ends in the system's message for EPIPE, which a send gives once the other end is
    // shut down.
    EXPECT_EQ(started.error(), "Lost connection to the phone: Broken pipe");
    // The slot is filled although the start reported an error, so a stop is still needed to finish
    // the file. Half a second at 30 frames a second gives the 15 frames checked below.
    EXPECT_TRUE(armed());
    feed_by_hand(encode_test_video(home.path(), 320, 240, 0.5));
    ASSERT_TRUE(stop_recording(state, events, "R58"));
    expect_movie(folder() / "Clip.mov", {320, 240, 15, 0.5});
}

TEST_F(RecordingCommands, ASessionWithoutControlStartsWithoutSendingAnything) {
    session->stop();
    // make_session duplicates this connection's socket again, so the second session gets a fresh
    // pair instead of the one the stopped session used.
    rig.video = Connection::make();
    make_session(false);
    ASSERT_TRUE(start_recording(state, "R58", "Clip"));
    EXPECT_TRUE(armed());
    EXPECT_TRUE(pending(rig.control.phone).empty());
}

TEST_F(RecordingCommands, ARecordingsFolderThatCannotBeMadeFailsTheStart) {
    // A regular file named "Videos" blocks the creation of the folder beneath it.
    std::ofstream(home.path() / "Videos") << "a file where the folder should be";
    // Asked directly, so the command's error is compared with the folder function's own message
    // and not with a fixed system text.
    auto expected = recording_folder();
    ASSERT_FALSE(expected);
    auto started = start_recording(state, "R58", "Clip");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), expected.error());
    // The folder has to be settled before the slot is filled and the phone is asked; a failure
    // there leaves neither trace.
    EXPECT_FALSE(armed());
    EXPECT_TRUE(pending(rig.control.phone).empty());
}

TEST_F(RecordingCommands, TheCommandsAreRegisteredForWorkers) {
    CommandRegistry registry;
    AppContext app{state, events, {}, {}, {}, {}};
    add_app_commands(registry, app);
    // Neither command streams a reply, so a lookup that yields a null channel is enough.
    auto no_channel = [](std::uint32_t) { return std::shared_ptr<Channel>(); };
    auto start = registry.prepare("start_recording", Json{{"serial", "R58"}, {"name", "Clip"}},
                                  std::nullopt, no_channel);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->runs_on(), RunsOn::Worker);
    auto started = start->run();
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, Json(nullptr));
    EXPECT_EQ(pending(rig.control.phone), ByteVec{0x11});
    // A prepared command can be run again; the second run meets the recording left by the first.
    auto again = start->run();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Already recording.");

    auto stop =
        registry.prepare("stop_recording", Json{{"serial", "R58"}}, std::nullopt, no_channel);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->runs_on(), RunsOn::Worker);
    auto stopped = stop->run();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, Json(nullptr));
    EXPECT_EQ(events.named("recording-stopped").size(), 1u);
    // The missing "name" is caught while preparing, before anything could run.
    EXPECT_FALSE(
        registry.prepare("start_recording", Json{{"serial", "R58"}}, std::nullopt, no_channel));
}

}  // namespace
}  // namespace talvio
