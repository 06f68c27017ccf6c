// The simulated mirroring server in replay mode: a clip made by Debian's ffmpeg (libx264, two
// slices a picture) sent back as a phone would send it, checked against the clip itself and
// against ffprobe's reading of it. Also the stream origin file, in both modes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mirror_client.hpp"
#include "processes.hpp"
#include "sim_phone.hpp"
#include "temp_dir.hpp"

namespace talvio::sim_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// More than the encoder's keyint of 30, so the clip has a second key frame partway through as well
// as the one it starts with.
constexpr int kClipFrames = 45;

// `name` on $PATH (Child runs programs by path).
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH searches /usr/bin alone.
    std::istringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // A program that is not found still yields a path, so the failure shows up when the caller
    // runs it.
    return "/usr/bin/" + name;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The NAL units of an Annex B stream, without start codes or the zeros before one.
std::vector<std::string> nal_units(const std::string& stream) {
    std::vector<std::string> units;
    std::size_t start = std::string::npos;
    // Ends the unit that began at `start`; the call for the first start code finds none open and
    // does nothing. A four-byte start code is matched at its last three bytes, which leaves its
    // first zero on the end of the previous unit. Stripping zeros there is harmless because a NAL
    // unit never ends in a zero byte.
    auto close = [&](std::size_t end) {
        if (start == std::string::npos) return;
        while (end > start && stream[end - 1] == 0) --end;
        units.push_back(stream.substr(start, end - start));
    };
    // For 00 00 00 01 67 42 00 00 01 68 the matches are at 1 and 6: the first sets start to 4, the
    // second closes {67 42} and sets start to 9, and the final close yields {68}. Writing the
    // bound as i + 2 keeps streams shorter than three bytes from wrapping the unsigned size.
    for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            close(i);
            start = i + 3;
            i += 2;
        }
    }
    close(stream.size());
    return units;
}

// The type is the low five bits of the first byte: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x41
// gives 1 (a slice of a non-IDR picture). An empty unit gives 0, since indexing a string at its
// size reads a NUL.
int type_of(const std::string& nal) {
    return static_cast<unsigned char>(nal[0]) & 0x1F;
}

std::string with_start_codes(const std::vector<std::string>& units) {
    std::string out;
    // The explicit length 4 is needed: built from the literal alone, the string would end at its
    // first zero and be empty.
    for (const auto& unit : units) out += std::string("\0\0\0\1", 4) + unit;
    return out;
}

// The clip, made once per test program in a folder of its own.
struct TestClip {
    fs::path file;
    std::string problem;                   // why it could not be made, or ""
    std::string config;                    // its first SPS and PPS, behind four-byte start codes
    std::vector<std::string> frame_units;  // every NAL unit but SPS, PPS and delimiters
    std::vector<bool> keys;                // ffprobe's key flag of each access unit
};

// Both statics are set up on the first call, and later calls return the same clip, even a failed
// one. The folder is declared first so that it is destroyed last and the file outlives every user
// of the clip. Failures go into `problem` instead of being thrown, so each test's SetUp can report
// the reason.
const TestClip& test_clip() {
    static TempDir folder("replay-clip");
    static const TestClip clip = [] {
        TestClip made;
        made.file = folder.path() / "clip.h264";
        EnvChanges env{{"HOME", folder.path().string()}};
        // zerolatency rules out B-frames, so pictures are stored in the order they are shown and
        // presentation times can rise from one to the next. slices=2 gives each picture two slice
        // units, which shows whether the server groups them into one packet.
        auto encoded = run_child({find_program("ffmpeg"),
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=128x256:rate=30",
                                  "-frames:v",
                                  std::to_string(kClipFrames),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-tune",
                                  "zerolatency",
                                  "-x264-params",
                                  "keyint=30:slices=2",
                                  "-f",
                                  "h264",
                                  made.file.string()},
                                 env);
        if (encoded.exit_code != 0) {
            made.problem = "ffmpeg failed: " + encoded.err;
            return made;
        }
        auto probed = run_child({find_program("ffprobe"), "-v", "error", "-show_entries",
                                 "packet=flags", "-of", "csv=p=0", made.file.string()},
                                env);
        if (probed.exit_code != 0) {
            made.problem = "ffprobe failed: " + probed.err;
            return made;
        }
        // ffprobe prints one line of flags per packet, beginning with K for a key frame, so index
        // i in `keys` is the i-th access unit.
        std::istringstream lines(probed.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) made.keys.push_back(line[0] == 'K');
        // Parameter sets count as the configuration only until the first slice (types 1 and 5).
        // Later repeats go into neither list, because the server is expected to send the
        // configuration apart and leave SPS, PPS and delimiters (7, 8, 9) out of its frames. Other
        // units, such as SEI, stay in frame_units.
        bool seen_slice = false;
        std::vector<std::string> config;
        for (auto& unit : nal_units(read_file(made.file))) {
            int type = type_of(unit);
            if (type == 1 || type == 5) seen_slice = true;
            if ((type == 7 || type == 8) && !seen_slice) config.push_back(unit);
            if (type != 7 && type != 8 && type != 9) made.frame_units.push_back(std::move(unit));
        }
        made.config = with_start_codes(config);
        return made;
    }();
    return clip;
}

std::vector<int> types_of(const std::string& annexb) {
    std::vector<int> types;
    for (const auto& unit : nal_units(annexb)) types.push_back(type_of(unit));
    return types;
}

bool has(const std::vector<int>& types, int type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// Takes ints because values above 0x7F, such as 0xC0, would be a narrowing error in a list of
// signed chars.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// The next packet that is not a plain frame, skipping frames.
VideoPacket next_non_frame(Connection& video) {
    for (;;) {
        auto packet = read_video_packet(video);
        // A size packet is returned too, not skipped, so callers can tell whether one came before
        // the configuration.
        if (packet.size || packet.config) return packet;
    }
}

class ReplayServer : public SimPhoneTest {
  protected:
    void SetUp() override {
        SimPhoneTest::SetUp();
        // An ASSERT failing in SetUp keeps the test body from running. The count check below also
        // makes it valid to index `keys` by frame number up to kClipFrames.
        ASSERT_EQ(test_clip().problem, "");
        ASSERT_EQ(test_clip().keys.size(), static_cast<std::size_t>(kClipFrames));
    }

    // A phone replaying `replay` (the test clip unless it names another), the server launched.
    Child begin(json replay = json::object(), const json& server = json::object(),
                const std::vector<std::string>& options = {"audio=false"}) {
        if (!replay.contains("clip")) replay["clip"] = test_clip().file.string();
        // The screen has the same 128x256 size as the clip's pictures.
        json phone = {{"screen", {{"width", 128}, {"height", 256}}}, {"replay", replay}};
        // Without switches the "server" key is left out entirely, so the phone keeps its own
        // defaults.
        if (!server.empty()) phone["server"] = server;
        start(phone);
        // The jar has to be on the phone before launch, and the forwarded port is kept for the
        // test's connections.
        push_jar();
        port_ = forward();
        return launch(options);
    }
    int port_ = 0;
};

TEST_F(ReplayServer, SendsTheClipAsAPhoneWouldAndLoops) {
    const auto& clip = test_clip();
    // max_size does not scale a replayed clip.
    auto server = begin(json::object(), json::object(), {"audio=false", "max_size=64"});
    auto mirror = connect_mirror(port_, false, true);
    // The ASCII letters "h264", first letter in the highest byte.
    EXPECT_EQ(mirror.codec, 0x68323634u);

    auto size = read_video_packet(mirror.video);
    ASSERT_TRUE(size.size);
    EXPECT_EQ(size.width, 128u);
    EXPECT_EQ(size.height, 256u);
    auto config = read_video_packet(mirror.video);
    ASSERT_TRUE(config.config);
    EXPECT_EQ(types_of(config.payload), (std::vector<int>{7, 8}));
    EXPECT_EQ(config.payload, clip.config);

    // The frames are kept for comparison with the second round. Their units are also gathered in
    // one flat list, so the check after the loop catches a unit that was lost, repeated or moved,
    // even where each packet looks right by itself.
    std::vector<VideoPacket> frames;
    std::vector<std::string> sent_units;
    for (int i = 0; i < kClipFrames; ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        auto frame = read_video_packet(mirror.video);
        ASSERT_FALSE(frame.size || frame.config);
        auto types = types_of(frame.payload);
        // The key flag is checked twice: against ffprobe's reading of the clip and against the
        // presence of an IDR slice (type 5) in the payload itself.
        EXPECT_EQ(frame.key, clip.keys[i]);
        EXPECT_EQ(frame.key, has(types, 5));
        EXPECT_FALSE(has(types, 7) || has(types, 8) || has(types, 9));
        // slices=2: both slices of a picture travel together.
        EXPECT_EQ(std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; }),
                  2);
        // The first frame has no earlier one to compare with.
        if (!frames.empty()) {
            EXPECT_GT(frame.pts, frames.back().pts);
        }
        for (auto& unit : nal_units(frame.payload)) sent_units.push_back(std::move(unit));
        frames.push_back(std::move(frame));
    }
    // Checks the clip rather than the server: with a single key frame, the loop above would not
    // have covered one in the middle of the stream.
    EXPECT_GE(std::count(clip.keys.begin(), clip.keys.end(), true), 2);
    EXPECT_EQ(sent_units, clip.frame_units);

    // Then it starts over, with no new configuration.
    auto again = read_video_packet(mirror.video);
    ASSERT_FALSE(again.size || again.config);
    EXPECT_TRUE(again.key);
    EXPECT_EQ(again.payload, frames[0].payload);
    // Time runs on across the loop; starting again from the clip's first timestamp would send a
    // viewer's clock backwards.
    EXPECT_GT(again.pts, frames.back().pts);
    EXPECT_EQ(read_video_packet(mirror.video).payload, frames[1].payload);
}

TEST_F(ReplayServer, ResetResendsConfigThenRestartsAtTheKeyFrameAndRotationChangesNothing) {
    auto server = begin({{"fps", 30}}, json::object(), {"audio=false"});
    auto mirror = connect_mirror(port_, false, true);
    ASSERT_TRUE(read_video_packet(mirror.video).size);
    auto first_config = read_video_packet(mirror.video);
    ASSERT_TRUE(first_config.config);
    std::vector<std::string> payloads;
    // Reading three frames moves the replay past the clip's start, so going back to its first
    // picture is a visible jump. The first two payloads are compared below.
    for (int i = 0; i < 3; ++i) payloads.push_back(read_video_packet(mirror.video).payload);

    // Turning the phone would send a size packet first in live mode.
    mirror.control->write(bytes({0x0B, 0x11}));
    // Frames sent before the server handled the request may still be in the stream and are
    // skipped. A size packet is not, so the next check would see one caused by the rotation.
    auto config = next_non_frame(mirror.video);
    EXPECT_FALSE(config.size);
    ASSERT_TRUE(config.config);
    EXPECT_EQ(config.payload, first_config.payload);
    // Read directly, with no skipping: the key frame must be the very next packet after the
    // configuration.
    auto key = read_video_packet(mirror.video);
    ASSERT_FALSE(key.size || key.config);
    EXPECT_TRUE(key.key);
    EXPECT_EQ(key.payload, payloads[0]);
    auto next = read_video_packet(mirror.video);
    EXPECT_FALSE(next.key);
    // The replay goes on from the restart point, not from where it was interrupted.
    EXPECT_EQ(next.payload, payloads[1]);
}

TEST_F(ReplayServer, CutVideoAfterCountsPacketsAsLive) {
    // Size and configuration packets count too: size, configuration, key frame and one plain frame
    // make four, so the cut falls in the fifth.
    auto server = begin(json::object(), {{"cutVideoAfter", 4}});
    auto mirror = connect_mirror(port_, false, true);
    EXPECT_TRUE(read_video_packet(mirror.video).size);
    EXPECT_TRUE(read_video_packet(mirror.video).config);
    EXPECT_TRUE(read_video_packet(mirror.video).key);
    EXPECT_FALSE(read_video_packet(mirror.video).key);
    expect_stream_cut(mirror.video, server);
}

TEST_F(ReplayServer, EndsWhenTheComputerClosesTheVideo) {
    auto server = begin();
    {
        // The connections live only in this block; leaving it closes them, which is what should
        // end the server.
        auto mirror = connect_mirror(port_, false, true);
        // Makes sure the video is already flowing when the connection goes away.
        read_video_packet(mirror.video);
    }
    auto result = server.wait(seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A viewer leaving is a normal end: exit code 0 and no error line in the log.
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

struct RefusedClipCase {
    std::string name;
    std::string contents;  // written to the clip file; "<none>": no file
    // A format pattern; its {} takes the path of the clip, which is known only once the test has
    // its folder.
    std::string reason;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw contents.
    friend void PrintTo(const RefusedClipCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedClips : public ReplayServer, public ::testing::WithParamInterface<RefusedClipCase> {};

TEST_P(RefusedClips, EndTheServerWithAnErrorLine) {
    const auto& c = GetParam();
    TempDir folder("replay-refused");
    auto file = folder.path() / "clip.h264";
    // With no file written, the path still goes to the server, which must report it as missing.
    if (c.contents != "<none>") std::ofstream(file, std::ios::binary) << c.contents;
    auto server = begin({{"clip", file.string()}});
    auto result = server.wait(seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    // fmt::runtime is needed because the pattern is not a compile-time constant. The closing
    // newline makes the match fail if the server adds anything after the reason.
    auto line = "ERROR: " + fmt::format(fmt::runtime(c.reason), file.string()) + "\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
}

// Each case fails at a different check. "just some text" has no start code and so no units at all,
// while NoIdrFirst has units of types 7, 8 and 1, which satisfies the SPS and PPS check and fails
// at the IDR one.
INSTANTIATE_TEST_SUITE_P(
    Server, RefusedClips,
    ::testing::Values(
        RefusedClipCase{"Missing", "<none>",
                        "Could not read the replay clip {}: No such file or directory"},
        // SPS, PPS, then a P slice: nothing to start decoding from.
        RefusedClipCase{"NoIdrFirst", bytes({0, 0, 0, 1,    0x67, 0x42, 0xC0, 0x1E, 0xD9,
                                             0, 0, 0, 1,    0x68, 0xCE, 0x3C, 0x80, 0,
                                             0, 0, 1, 0x41, 0x9A, 0x02, 0x11}),
                        "Could not replay the clip {}: it does not start with an IDR picture"},
        RefusedClipCase{"NotH264", "just some text",
                        "Could not replay the clip {}: it has no SPS and PPS"}),
    [](const auto& info) { return info.param.name; });

struct OriginCase {
    std::string name;
    bool replay;
    friend void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }
};

class StreamOriginFile : public ReplayServer, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(StreamOriginFile, IsWrittenBeforeTheVideoStarts) {
    // A lambda lets one variable be initialised from either mode. The live branch repeats the
    // steps of begin(), but starts the phone without a "replay" entry.
    Child server = [&] {
        if (GetParam().replay) return begin();
        start();
        push_jar();
        port_ = forward();
        return launch({"audio=false"});
    }();
    auto mirror = connect_mirror(port_, false, true);
    ASSERT_TRUE(read_video_packet(mirror.video).size);
    ASSERT_TRUE(read_video_packet(mirror.video).config);
    // Once a frame has arrived the origin file must already exist, so it is checked below without
    // waiting.
    auto frame = read_video_packet(mirror.video);
    ASSERT_FALSE(frame.size || frame.config);

    auto file = phone_dir() / "stream-origin.json";
    ASSERT_TRUE(fs::exists(file));
    json origin = json::parse(read_file(file));
    ASSERT_EQ(origin.size(), 1u) << origin;
    // Checked before get(), which would throw on a value of another type.
    ASSERT_TRUE(origin["epochUs"].is_number_integer()) << origin;
    auto epoch_us = origin["epochUs"].get<std::int64_t>();
    auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Wide enough for a slow machine, yet it still catches a wrong unit or a clock that does not
    // count from 1970.
    constexpr std::int64_t kMinute = 60'000'000;
    EXPECT_LT(std::llabs(now_us - epoch_us), kMinute);
    // Origin plus presentation time is when the frame was sent: just now.
    EXPECT_LT(std::llabs(now_us - (epoch_us + static_cast<std::int64_t>(frame.pts))), kMinute);
    // The finished file must be the only trace of its writing; a temporary one beside it fails the
    // test.
    for (const auto& entry : fs::directory_iterator(phone_dir()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << "left behind: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Server, StreamOriginFile,
                         ::testing::Values(OriginCase{"Live", false}, OriginCase{"Replay", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace talvio::sim_testing
