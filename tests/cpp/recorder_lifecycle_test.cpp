/*
 * Tests the recorder slot and the movie recording directly, without sockets or sessions: encoded
 * frames and generated sound are offered with made-up timestamps, and the resulting files are
 * checked. A test arms the slot, feeds ranges of frames through `offer_video`, then stops; the
 * `stopped` callback collects how the recording ended in `ends`, whether by a stop or by a
 * failure. The order of frames matters, because a file opens only at a key frame that has a
 * configuration and a picture. `clock` runs on across streams, so timestamps keep rising when a
 * test switches from one picture size to another.
 */
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <latch>
#include <stdexcept>
#include <thread>

#include "recorder/annexb.hpp"
#include "recorder/recording.hpp"
#include "recorder_media.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace talvio::testing;

constexpr std::uint64_t kFrameUs = 33'333;

// A recorder slot fed by hand, as the video relay and the audio thread feed it.
class RecordingTest : public ::testing::Test {
  protected:
    TempHome home;
    fs::path dir = home.path();
    std::shared_ptr<RecorderSlot> slot = make_recorder_slot();
    std::vector<RecordingEnd> ends;
    // Passed to the slot functions that may end a recording. Tests count `ends` to show that an
    // end is reported once and not again by a later stop.
    std::function<void(RecordingEnd)> stopped = [this](RecordingEnd end) {
        ends.push_back(std::move(end));
    };
    std::uint64_t clock = 7'000'000;  // the phone's clock

    // Encoded on first use and kept for the rest of the test: 60 frames with key frames at 0 and
    // 30. The encoder's .h264 file lands in `dir` too, which is why files() looks at .mov names
    // only.
    const H264Stream& landscape() {
        if (!landscape_) landscape_ = encode_test_video(dir, 320, 240, 2.0);
        return *landscape_;
    }
    const H264Stream& portrait() {
        if (!portrait_) portrait_ = encode_test_video(dir, 240, 320, 1.0);
        return *portrait_;
    }

    // `base` has no extension; the recording adds ".mov" and, where needed, a number.
    void arm(const fs::path& base, bool with_sound = false) {
        ASSERT_TRUE(arm_recording(*slot, std::make_unique<MovieRecording>(base, with_sound)));
    }

    // Frames [from, to) of the stream, each stamped one frame later than the last.
    void feed(const H264Stream& s, std::size_t from, std::size_t to,
              std::span<const std::uint8_t> config) {
        for (std::size_t i = from; i < to; ++i) {
            const AccessUnit& f = s.frames[i];
            offer_video(*slot, {f.payload, f.key, clock, config, s.width, s.height}, stopped);
            clock += kFrameUs;
        }
    }
    void feed(const H264Stream& s, std::size_t from, std::size_t to) {
        feed(s, from, to, s.config);
    }

    // Expects exactly one end over the whole test. If a failure has already ended the recording,
    // the stop adds nothing and the earlier end is returned.
    RecordingEnd stop() {
        stop_recording_in(*slot, stopped);
        EXPECT_EQ(ends.size(), 1u);
        return ends.empty() ? RecordingEnd{} : ends.back();
    }

    // True only if the lock was obtained and no recording is inside; a poisoned slot gives false.
    bool empty_slot() {
        auto held = slot->lock();
        return held && !**held;
    }

    // Sorted, because a directory iterator promises no order.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".mov") names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<H264Stream> landscape_, portrait_;
};

TEST_F(RecordingTest, StartAndStopBeforeAnyKeyFrameGivesNoFiles) {
    arm(dir / "Clip");
    feed(landscape(), 1, 10);  // no key frame among them
    RecordingEnd end = stop();
    EXPECT_TRUE(end.paths.empty());
    EXPECT_FALSE(end.error);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(empty_slot());
}

TEST_F(RecordingTest, StopWithoutARecordingReportsNothing) {
    stop_recording_in(*slot, stopped);
    EXPECT_TRUE(ends.empty());
}

TEST_F(RecordingTest, TheFileStartsAtTheFirstKeyFrameAndKeepsItsConfiguration) {
    // Guards the ranges below: they rely on the encoder having put its second key frame exactly
    // here.
    ASSERT_TRUE(landscape().frames[30].key);
    arm(dir / "Clip");
    feed(landscape(), 10, 30);  // not key frames
    EXPECT_TRUE(files().empty());
    feed(landscape(), 30, 60);  // a key frame first
    RecordingEnd end = stop();
    ASSERT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    EXPECT_FALSE(end.error);
    // The 20 frames offered before the key frame count neither as frames nor as time, so the movie
    // lasts 1.0 seconds and not 1.67.
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0});
}

TEST_F(RecordingTest, AKeyFrameWithTheSameConfigurationKeepsTheFile) {
    arm(dir / "Clip");
    feed(landscape(), 0, 60);  // key frames at 0 and 30
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    // One file with both groups of pictures: the second key frame brings an identical
    // configuration, so it is no reason to start a new file.
    expect_movie(dir / "Clip.mov", {320, 240, 60, 2.0});
}

TEST_F(RecordingTest, AKeyFrameBeforeAnyConfigurationIsSkipped) {
    arm(dir / "Clip");
    // Frame 0 is a key frame and its payload even contains the parameter sets, yet with an empty
    // `config` no file is opened.
    feed(landscape(), 0, 30, {});
    EXPECT_TRUE(files().empty());
    feed(landscape(), 30, 60);
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0});
}

TEST_F(RecordingTest, AKeyFrameWithoutAPictureOpensNoFile) {
    arm(dir / "Clip");
    // Flagged as a key frame, but the payload is just the parameter sets, with no picture slice in
    // it.
    offer_video(*slot, {landscape().config, true, clock, landscape().config, 320, 240}, stopped);
    // Later frames of the same group can't open the file either; it takes the real key frame at 0.
    feed(landscape(), 1, 10);
    EXPECT_TRUE(files().empty());
    feed(landscape(), 0, 30);
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0});
}

TEST_F(RecordingTest, ASecondStartIsRefusedAndTheRunningOneGoesOn) {
    arm(dir / "Clip");
    feed(landscape(), 0, 15);
    auto second = arm_recording(*slot, std::make_unique<MovieRecording>(dir / "Other", false));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already recording.");
    // None of these is a key frame. Had the refused recording replaced the running one, they would
    // have been dropped and the movie would hold 15 frames instead of 30.
    feed(landscape(), 15, 30);
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0});
    EXPECT_EQ(files(), std::vector<std::string>{"Clip.mov"});
}

TEST_F(RecordingTest, ARotationStartsASecondFileOfTheNewSize) {
    arm(dir / "Clip");
    feed(landscape(), 0, 45);
    // The new configuration arrives with a key frame, so the first file ends at 45 frames, 1.5
    // seconds, and the second opens with the portrait picture at once.
    feed(portrait(), 0, 30);
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, (std::vector<std::string>{(dir / "Clip.mov").string(),
                                                   (dir / "Clip (2).mov").string()}));
    EXPECT_FALSE(end.error);
    expect_movie(dir / "Clip.mov", {320, 240, 45, 1.5});
    expect_movie(dir / "Clip (2).mov", {240, 320, 30, 1.0});
}

TEST_F(RecordingTest, ARestartWithoutAPictureFinishesTheFileAndWaitsForTheNextKeyFrame) {
    arm(dir / "Clip");
    feed(landscape(), 0, 20);
    // The changed configuration is enough to close the landscape file, but without a picture the
    // second file can't be opened yet, so only one name exists at this point.
    offer_video(*slot, {portrait().config, true, clock, portrait().config, 240, 320}, stopped);
    EXPECT_EQ(files(), std::vector<std::string>{"Clip.mov"});
    feed(portrait(), 0, 10);
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, (std::vector<std::string>{(dir / "Clip.mov").string(),
                                                   (dir / "Clip (2).mov").string()}));
    expect_movie(dir / "Clip.mov", {320, 240, 20, 0.666});
    expect_movie(dir / "Clip (2).mov", {240, 320, 10, 0.333});
}

TEST_F(RecordingTest, ExistingFilesAreNeverOverwritten) {
    std::ofstream(dir / "Clip.mov") << "mine";
    std::ofstream(dir / "Clip (1-2).mov") << "mine too";
    arm(dir / "Clip");
    feed(landscape(), 0, 30);
    feed(portrait(), 0, 30);
    RecordingEnd end = stop();
    // "(2)" is the number of the second file within a recording, so a clash on the first file
    // counts as "(1-2)", "(1-3)" and so on. Both "Clip.mov" and "Clip (1-2).mov" are taken here,
    // which leaves "(1-3)".
    EXPECT_EQ(end.paths, (std::vector<std::string>{(dir / "Clip (1-3).mov").string(),
                                                   (dir / "Clip (2).mov").string()}));
    EXPECT_EQ(read_bytes(dir / "Clip.mov"), ByteVec({'m', 'i', 'n', 'e'}));
    // The length of "mine too", so the file was not replaced or extended.
    EXPECT_EQ(fs::file_size(dir / "Clip (1-2).mov"), 8u);
    expect_movie(dir / "Clip (1-3).mov", {320, 240, 30, 1.0});
    expect_movie(dir / "Clip (2).mov", {240, 320, 30, 1.0});
}

TEST_F(RecordingTest, SoundIsRecordedOnlyWhileAFileIsOpen) {
    arm(dir / "Clip", true);
    // Sound before the first key frame has no file to go to.
    offer_audio(*slot, clock, tone(0, 480), stopped);
    std::uint64_t sent = 0;
    const auto& s = landscape();
    for (std::size_t i = 0; i < 30; ++i) {
        offer_video(*slot, {s.frames[i].payload, s.frames[i].key, clock, s.config, 320, 240},
                    stopped);
        // 1,600 frames of sound per 33,333 µs frame, sent as 10 ms packets and a remainder.
        for (std::uint64_t part : {480, 480, 480, 160}) {
            // The time of a packet is its offset within the current video frame: 0, 480, 960 and
            // 1440 samples become 0, 10,000, 20,000 and 30,000 µs after `clock`.
            offer_audio(*slot, clock + (sent % 1600) * 1'000'000 / 48000, tone(sent, part),
                        stopped);
            sent += part;
        }
        clock += kFrameUs;
    }
    RecordingEnd end = stop();
    EXPECT_EQ(end.paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    // 30 times 1,600 makes 48,000 sound frames. The 480 offered before the key frame would raise
    // this to 48,480 if they had been kept.
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0, true, static_cast<long>(sent)});
}

TEST_F(RecordingTest, ARecordingWithoutSoundIgnoresSound) {
    arm(dir / "Clip", false);
    feed(landscape(), 0, 5);
    offer_audio(*slot, clock, tone(0, 480), stopped);
    feed(landscape(), 5, 10);
    RecordingEnd end = stop();
    // The default of `Expected` is no sound, so the movie must have a single stream.
    expect_movie(dir / "Clip.mov", {320, 240, 10, 0.333});
}

TEST_F(RecordingTest, AConfigurationWithoutPpsStopsTheRecording) {
    arm(dir / "Clip");
    feed(landscape(), 0, 30);
    auto units = split_annexb(portrait().config);
    ByteVec sps_only;
    // The first unit is the SPS, which x264 writes ahead of the PPS. It is copied because
    // append_unit takes an owning vector, and it regains the start code that splitting removed.
    append_unit(sps_only, ByteVec(units[0].begin(), units[0].end()));
    feed(portrait(), 0, 5, sps_only);
    // The key frame at 0 ends the recording; the four frames after it find an empty slot and cause
    // no second report.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].error, "the video stream has no SPS/PPS");
    // An end with an error still lists the file that was completed before it.
    EXPECT_EQ(ends[0].paths, std::vector<std::string>{(dir / "Clip.mov").string()});
    EXPECT_TRUE(empty_slot());
    EXPECT_EQ(files(), std::vector<std::string>{"Clip.mov"});
    expect_movie(dir / "Clip.mov", {320, 240, 30, 1.0});
    // The recording is gone: nothing more arrives, and a stop reports nothing.
    stop_recording_in(*slot, stopped);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(RecordingTest, APoisonedSlotRecordsNothingAndRefusesAStart) {
    // An exception leaving the callback while the lock is held poisons the slot, and it still
    // reaches the caller. From then on a start gets an error, while offers and stops do nothing.
    EXPECT_THROW(slot->with([](std::unique_ptr<Recording>&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    auto armed = arm_recording(*slot, std::make_unique<MovieRecording>(dir / "Clip", false));
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), "recorder lock poisoned");
    feed(landscape(), 0, 5);
    offer_audio(*slot, clock, tone(0, 480), stopped);
    stop_recording_in(*slot, stopped);
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(files().empty());
}

// A small file system of its own, so the disk really fills up.
struct SmallDisk {
    fs::path dir;
    int error = 0;
    explicit SmallDisk(fs::path at) : dir(std::move(at)) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) error = errno;
    }
    ~SmallDisk() {
        // Detaches even if a file on it is still open. The object is local to the test body, so
        // this happens before the fixture's temporary home goes away.
        if (error == 0) ::umount2(dir.c_str(), MNT_DETACH);
    }
};

TEST_F(RecordingTest, AFullDiskStopsTheRecordingAndEarlierFilesStayPlayable) {
    SmallDisk disk(dir / "small");
    if (disk.error)
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(disk.error);
    arm(disk.dir / "Clip");
    feed(landscape(), 0, 30);
    // The second file grows until the disk is full; the sound thread's part is the same path.
    const auto& p = portrait();
    // Each round repeats the same configuration, so the frames keep going into one file. The limit
    // of 2,000 rounds stops the loop if the disk never fills.
    for (std::size_t round = 0; round < 2000 && ends.empty(); ++round) feed(p, 0, p.frames.size());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].error, "No space left on device");
    // Finishing the broken second file failed too, so no file is listed.
    EXPECT_TRUE(ends[0].paths.empty());
    EXPECT_TRUE(empty_slot());
    // The first file was closed before the space ran out, so it must still play although the end
    // lists no paths.
    expect_movie(disk.dir / "Clip.mov", {320, 240, 30, 1.0});
    feed(p, 0, 10);
    EXPECT_EQ(ends.size(), 1u);
}

// Two phones recorded at once may start in the same second, so under the same name: each
// recording gets a file of its own, never one written by both.
TEST_F(RecordingTest, RecordingsStartingAtOnceUnderOneNameGetAFileEach) {
    // Encoded before the threads start, because the first call of landscape() fills a member they
    // would otherwise race on.
    const H264Stream& s = landscape();
    const AccessUnit& first = s.frames[0];
    ASSERT_TRUE(first.key);
    for (int round = 0; round < 200; ++round) {
        fs::path folder = dir / std::to_string(round);
        fs::create_directory(folder);
        std::shared_ptr<RecorderSlot> slots[2] = {make_recorder_slot(), make_recorder_slot()};
        for (auto& each : slots)
            ASSERT_TRUE(
                arm_recording(*each, std::make_unique<MovieRecording>(folder / "Clip", false)));
        // Holds both threads until each is running, so they compete for the same name; without it
        // one could finish before the other began. A new folder per round makes "Clip.mov" free
        // again.
        std::latch go(2);
        std::vector<RecordingEnd> done[2];
        auto start = [&](int i) {
            go.arrive_and_wait();
            // Each thread writes only its own element of `done`, and the test reads them after the
            // joins, so no lock is needed. `i` is captured by value because it is a parameter of
            // this call.
            offer_video(*slots[i], {first.payload, true, clock, s.config, s.width, s.height},
                        [&, i](RecordingEnd end) { done[i].push_back(std::move(end)); });
        };
        std::thread a(start, 0), b(start, 1);
        a.join();
        b.join();
        for (int i = 0; i < 2; ++i)
            stop_recording_in(*slots[i], [&, i](RecordingEnd end) { done[i].push_back(end); });
        ASSERT_EQ(done[0].size(), 1u);
        ASSERT_EQ(done[1].size(), 1u);
        ASSERT_EQ(done[0][0].paths.size(), 1u) << done[0][0].error.value_or("");
        ASSERT_EQ(done[1][0].paths.size(), 1u) << done[1][0].error.value_or("");
        ASSERT_NE(done[0][0].paths[0], done[1][0].paths[0]) << "round " << round;
    }
}

}  // namespace
}  // namespace talvio
