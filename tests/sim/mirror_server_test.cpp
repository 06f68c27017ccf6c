// The simulated mirroring server, launched through the stand-in's `adb shell ... app_process`
// and reached through its forward, checked from the computer's side of the wire.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "mirror_client.hpp"
#include "processes.hpp"
#include "sim_phone.hpp"

namespace talvio::sim_testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class MirrorServer : public SimPhoneTest {
  protected:
    // A phone with the jar on it, its tunnel, its server launched.
    Child begin(const std::vector<std::string>& options = {"audio_codec=raw"},
                const json& phone = json::object()) {
        // The tunnel is set up before the server is launched, so early connections may find nobody
        // behind the port. connect_ready copes with that by retrying until the ready byte comes.
        start(phone);
        push_jar();
        port_ = forward();
        return launch(options);
    }
    // Holds a usable port only after begin, so tests connect after calling it.
    int port_ = 0;
};

// A text shorter than the prefix simply compares unequal. The prefix carries its own length and
// may contain zero bytes.
bool starts_with_bytes(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// NAL unit types of an Annex B access unit.
std::vector<int> nal_types(const std::string& annexb) {
    std::vector<int> types;
    // Looks for the three-byte start code 00 00 01; the four-byte form is found from its second
    // byte. In 00 00 00 01 67 the match is at i = 1 and the type is 0x67 & 0x1F = 7. The bound
    // guarantees that the byte after the start code exists.
    for (std::size_t i = 0; i + 3 < annexb.size(); ++i) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
            types.push_back(static_cast<unsigned char>(annexb[i + 3]) & 0x1F);
            // Together with the loop's own increment this steps over the start code and the type
            // byte.
            i += 3;
        }
    }
    return types;
}

// The next packet that is not a plain frame, skipping frames.
VideoPacket next_non_frame(Connection& video) {
    // Frames sent before the phone acted on a request may still be in the stream, so tests cannot
    // expect its effect in the very next packet. If the stream stops, read_video_packet throws and
    // ends the loop.
    for (;;) {
        auto packet = read_video_packet(video);
        if (packet.size || packet.config) return packet;
    }
}

TEST_F(MirrorServer, HandshakeThenSizeConfigAndFramesKeepComing) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    EXPECT_EQ(mirror.name, "Sim Phone");
    EXPECT_EQ(mirror.codec, 0x68323634u);  // "h264"

    auto size = read_video_packet(mirror.video);
    ASSERT_TRUE(size.size);
    EXPECT_EQ(size.width, 720u);
    EXPECT_EQ(size.height, 1600u);
    auto config = read_video_packet(mirror.video);
    ASSERT_TRUE(config.config);
    // The explicit length 5 is needed because the literal begins with zero bytes. 0x67 is the
    // header of a sequence parameter set, which a decoder needs before it can use a frame.
    EXPECT_TRUE(starts_with_bytes(config.payload, std::string("\0\0\0\1\x67", 5)));
    auto first = read_video_packet(mirror.video);
    ASSERT_FALSE(first.size || first.config);
    EXPECT_TRUE(first.key);
    auto types = nal_types(first.payload);
    // NAL type 5 is an IDR slice. Finding one checks that the key flag matches what the payload
    // really contains.
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "no IDR slice";

    int frames = 0;
    std::uint64_t last_pts = first.pts;
    auto until = Clock::now() + seconds(2);
    // Within these two seconds there must be plain frames only, with strictly rising timestamps; a
    // repeated size or config packet would fail the test.
    while (Clock::now() < until) {
        auto packet = read_video_packet(mirror.video);
        ASSERT_FALSE(packet.size || packet.config);
        EXPECT_GT(packet.pts, last_pts);
        last_pts = packet.pts;
        ++frames;
    }
    // Five frames in two seconds is a low bar: a slow machine can pass it, while a stream that
    // stalls cannot.
    EXPECT_GE(frames, 5);
}

// A null screen stands for the phone's default one. PrintTo makes GoogleTest show the case's name
// in its messages instead of a dump of the struct.
struct SizeCase {
    std::string name;
    json screen;
    std::vector<std::string> options;
    std::uint32_t width, height;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class VideoSizes : public MirrorServer, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VideoSizes, FollowScreenAndMaxSize) {
    const auto& c = GetParam();
    // Null becomes an empty object, so the phone description has no "screen" entry at all and the
    // default applies.
    auto server =
        begin(c.options, c.screen.is_null() ? json::object() : json{{"screen", c.screen}});
    // Both switches are false because the cases turn audio and control off in their options; the
    // connections opened have to match what the server was told.
    auto mirror = connect_mirror(port_, false, false);
    auto size = read_video_packet(mirror.video);
    ASSERT_TRUE(size.size);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
}

// The longer side is brought down to max_size and the other follows in proportion: 1600 to 800
// halves 720 to 360. A limit above the screen changes nothing. For 2400 by 1080 with 1024, the
// height is 1080 * 1024 / 2400 = 460.8, expected as 460 and not rounded up. The case names become
// part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Server, VideoSizes,
    ::testing::Values(
        SizeCase{"Default", nullptr, {"audio=false", "control=false"}, 720, 1600},
        SizeCase{"MaxSize800", nullptr, {"audio=false", "control=false", "max_size=800"}, 360, 800},
        SizeCase{"MaxSizeAboveScreen",
                 nullptr,
                 {"audio=false", "control=false", "max_size=4000"},
                 720,
                 1600},
        SizeCase{"WideScreenOddResult",
                 {{"width", 2400}, {"height", 1080}},
                 {"audio=false", "control=false", "max_size=1024"},
                 1024,
                 460}),
    [](const auto& info) { return info.param.name; });

struct ControlCase {
    std::string name;
    std::string bytes;
    json expected;
};

// Builds the string value by value, because a plain literal with zero bytes would be cut at the
// first one. Values up to 255 fit, each becoming one byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST_F(MirrorServer, RecordsEveryControlMessageInOrder) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // A key message is type, action, then keycode, repeat and meta state of four bytes each, so
    // 0x10 0x01 at the end is 4097. Touch has an eight-byte pointer id, where all ones reads as
    // -1, then x, y, the screen size (0x02D0 = 720, 0x0640 = 1600), pressure and two button
    // fields. Pressure is a 16-bit fraction: 0x8000 is 0.5, and 0xFFFF must come out as exactly
    // 1.0. Scroll amounts are signed and scaled to 16: 0xFC00 is -1024, and -1024 / 32768 * 16 =
    // -0.5.
    const std::vector<ControlCase> cases = {
        {"KeyHome",
         bytes({0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}),
         {{"type", "key"}, {"action", 0}, {"keycode", 3}, {"repeat", 0}, {"metaState", 0}}},
        {"KeyUpRepeatMeta",
         bytes({0, 1, 0, 0, 0, 29, 0, 0, 0, 2, 0, 0, 0x10, 0x01}),
         {{"type", "key"}, {"action", 1}, {"keycode", 29}, {"repeat", 2}, {"metaState", 4097}}},
        {"Text", bytes({1, 0, 0, 0, 3}) + "h\xC3\xA9", {{"type", "text"}, {"text", "h\xC3\xA9"}}},
        {"EmptyText", bytes({1, 0, 0, 0, 0}), {{"type", "text"}, {"text", ""}}},
        {"TouchDown",
         bytes({2, 0}) + be64(~0ULL) + be32(100) + be32(200) + bytes({0x02, 0xD0, 0x06, 0x40}) +
             bytes({0xFF, 0xFF}) + be32(1) + be32(1),
         {{"type", "touch"},
          {"action", 0},
          {"pointerId", -1},
          {"x", 100},
          {"y", 200},
          {"width", 720},
          {"height", 1600},
          {"pressure", 1.0},
          {"actionButton", 1},
          {"buttons", 1}}},
        {"TouchMoveHalfPressureNegativeX",
         bytes({2, 2}) + be64(5) + be32(static_cast<std::uint32_t>(-5)) + be32(7) +
             bytes({0x02, 0xD0, 0x06, 0x40}) + bytes({0x80, 0x00}) + be32(0) + be32(0),
         {{"type", "touch"},
          {"action", 2},
          {"pointerId", 5},
          {"x", -5},
          {"y", 7},
          {"width", 720},
          {"height", 1600},
          {"pressure", 0.5},
          {"actionButton", 0},
          {"buttons", 0}}},
        {"Scroll",
         bytes({3}) + be32(10) + be32(20) + bytes({0x02, 0xD0, 0x06, 0x40}) +
             bytes({0x7F, 0xFF, 0xFC, 0x00}) + be32(0),
         {{"type", "scroll"},
          {"x", 10},
          {"y", 20},
          {"width", 720},
          {"height", 1600},
          {"hscroll", 16.0},
          {"vscroll", -0.5},
          {"buttons", 0}}},
        {"BackOrScreenOn", bytes({4, 1}), {{"type", "backOrScreenOn"}, {"action", 1}}},
        {"ExpandNotifications", bytes({5}), {{"type", "expandNotifications"}}},
        {"ExpandSettings", bytes({6}), {{"type", "expandSettings"}}},
        {"CollapsePanels", bytes({7}), {{"type", "collapsePanels"}}},
        {"SetClipboardPaste",
         bytes({9}) + be64(0) + bytes({1}) + be32(2) + "ab",
         {{"type", "setClipboard"}, {"sequence", 0}, {"text", "ab"}, {"paste", true}}},
        {"DisplayOff", bytes({10, 0}), {{"type", "setDisplayPower"}, {"on", false}}},
        {"DisplayOn", bytes({10, 1}), {{"type", "setDisplayPower"}, {"on", true}}},
        {"ResetVideo", bytes({0x11}), {{"type", "resetVideo"}}},
        {"RotateDevice", bytes({0x0B}), {{"type", "rotateDevice"}}},
    };
    std::string all;
    for (const auto& c : cases) all += c.bytes;
    // In one write: the reader must find each message's end itself.
    mirror.control->write(all);
    auto lines = control_log(cases.size());
    // An assertion, since the loop below indexes `lines` by the number of cases.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(lines[i], cases[i].expected);
    }
}

TEST_F(MirrorServer, ResetVideoGivesNewConfigAndKeyFrame) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // The opening size and config packets are taken off the stream first; otherwise next_non_frame
    // could mistake them for the answer to the reset.
    ASSERT_TRUE(read_video_packet(mirror.video).size);
    auto first_config = read_video_packet(mirror.video);
    ASSERT_TRUE(first_config.config);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(read_video_packet(mirror.video).config);

    mirror.control->write(bytes({0x11}));
    // The first packet other than a frame must be the config: the picture's size has not changed,
    // so no size packet is expected before it.
    auto config = next_non_frame(mirror.video);
    EXPECT_TRUE(config.config);
    EXPECT_FALSE(config.size);
    EXPECT_TRUE(starts_with_bytes(config.payload, std::string("\0\0\0\1\x67", 5)));
    auto frame = read_video_packet(mirror.video);
    EXPECT_FALSE(frame.config);
    // The new config must be followed directly by a key frame, as frames that depend on earlier
    // ones are no use to a decoder starting afresh.
    EXPECT_TRUE(frame.key);
}

TEST_F(MirrorServer, RotationSendsNewSizeConfigAndKeyFrame) {
    // The limit makes the sides 360 and 800, so the swap after turning is visible and the test
    // also shows that max_size still holds for the turned screen.
    auto server = begin({"audio_codec=raw", "max_size=800"});
    auto mirror = connect_mirror(port_);
    auto size = read_video_packet(mirror.video);
    ASSERT_TRUE(size.size);
    EXPECT_EQ(size.width, 360u);
    EXPECT_EQ(size.height, 800u);
    ASSERT_TRUE(read_video_packet(mirror.video).config);

    mirror.control->write(bytes({0x0B}));
    // Unlike a plain video reset, a rotation must announce the new size before the config and the
    // key frame.
    auto turned = next_non_frame(mirror.video);
    ASSERT_TRUE(turned.size);
    EXPECT_EQ(turned.width, 800u);
    EXPECT_EQ(turned.height, 360u);
    EXPECT_TRUE(read_video_packet(mirror.video).config);
    EXPECT_TRUE(read_video_packet(mirror.video).key);
}

TEST_F(MirrorServer, ClipboardFromTheComputerIsSetAndAcknowledged) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // Sequence 0 asks for no acknowledgement; 42 does.
    mirror.control->write(bytes({9}) + be64(0) + bytes({0}) + be32(5) + "first");
    // The message is the type 9, an eight-byte sequence, a paste flag, a four-byte length and the
    // text.
    mirror.control->write(bytes({9}) + be64(42) + bytes({0}) + be32(6) + "second");
    // Nine bytes are the type and the sequence. An acknowledgement wrongly sent for sequence 0
    // would arrive first and be caught here.
    EXPECT_EQ(mirror.control->take(9, "acknowledgement"), bytes({1}) + be64(42));
    EXPECT_EQ(control_log(2).size(), 2u);
    std::ifstream in(phone_dir() / "clipboard.txt", std::ios::binary);
    // The file holds only the later text, so the second message replaced the first one's content.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");

    // The phone's own copy comes back when asked for (getClipboard).
    mirror.control->write(bytes({8, 0}));
    // Eleven bytes: the type, a four-byte length and the six letters of "second".
    EXPECT_EQ(mirror.control->take(11, "clipboard"), bytes({0}) + be32(6) + "second");
}

// `args` are the words after `sim` on the command line, and `expected` is the complete message on
// the control connection.
struct DeviceMessageCase {
    std::string name;
    std::vector<std::string> args;
    std::string expected;
};

TEST_F(MirrorServer, SendsDeviceMessagesOnRequest) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // In the Hid case 258 is 0x0102 and becomes the bytes 1, 2; then come the length 0, 2 and the
    // two data bytes, with hex digits taken in either case. The raw case puts its byte on the wire
    // as it is, with no length or other framing, which is how a type the client does not know can
    // be sent.
    const std::vector<DeviceMessageCase> cases = {
        {"Clipboard", {"clipboard", "hello phone"}, bytes({0}) + be32(11) + "hello phone"},
        {"EmptyClipboard", {"clipboard", ""}, bytes({0}) + be32(0)},
        {"Ack", {"ack", "7"}, bytes({1}) + be64(7)},
        {"Hid", {"hid", "258", "0a0B"}, bytes({2, 1, 2, 0, 2, 0x0a, 0x0b})},
        {"UnknownType", {"raw", "05"}, bytes({5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-s", "P1", "sim"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto result = sim().run(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // Exactly the expected number of bytes is taken, so a surplus from one case would run into
        // the next and make that one fail.
        EXPECT_EQ(mirror.control->take(c.expected.size(), "device message"), c.expected);
    }
    std::ifstream in(phone_dir() / "clipboard.txt", std::ios::binary);
    // The last clipboard case sent an empty text, and the messages after it are not meant to touch
    // the file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");

    // The second digit, g, is not hexadecimal, so the command must refuse the whole argument and
    // quote it in its error.
    auto bad = sim().run({"-s", "P1", "sim", "raw", "0g"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "adb: error: not hex: '0g'\n");
}

TEST_F(MirrorServer, DeviceMessageRequestFailsWithoutASession) {
    // Only the phone is started. With no server launched there is no session that could carry the
    // message.
    start();
    auto result = sim().run({"-s", "P1", "sim", "clipboard", "x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "adb: error: no mirroring session runs on P1\n");
    auto usage = sim().run({"-s", "P1", "sim", "frobnicate"});
    EXPECT_EQ(usage.exit_code, 1);
    // Only the beginning of the usage text is checked, so the list of subcommands may change
    // without breaking the test.
    EXPECT_NE(usage.err.find("adb: usage: adb sim"), std::string::npos) << usage.err;
}

TEST_F(MirrorServer, UnknownControlTypeEndsTheControlConnectionOnly) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // Control messages carry no overall length, so after a type it does not know the reader cannot
    // tell where the next message starts. Ending the connection is the only way not to misread the
    // rest.
    mirror.control->write(bytes({12}));
    EXPECT_TRUE(mirror.control->wait_closed(seconds(20)));
    // The video goes on.
    for (int i = 0; i < 3; ++i) read_video_packet(mirror.video);
    ::kill(server.pid(), SIGKILL);
    // The server is still sending video at this point and would not finish by itself, so it is
    // killed first; wait then collects what it wrote to stderr.
    auto result = server.wait();
    EXPECT_NE(result.err.find("ERROR: Unknown control message type: 12\n"), std::string::npos)
        << result.err;
}

TEST_F(MirrorServer, SoundIsRawPcmOfATone) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // The codec id is the text "raw" in ASCII (72 61 77) with a zero byte in front to fill four
    // bytes.
    EXPECT_EQ(read_be32(mirror.audio->take(4, "audio codec")), 0x00726177u);
    // 12 dB below full scale: 10^(-0.6) is about 0.2512, which gives a peak of about 8231.
    const double amplitude = 32767.0 * std::pow(10.0, -12.0 / 20.0);
    std::uint64_t previous = 0;
    for (int packet = 0; packet < 10; ++packet) {
        auto head = mirror.audio->take(12, "audio header");
        std::uint64_t pts = read_be64(head);
        EXPECT_EQ(pts >> 61, 0u);  // neither config nor flags
        // 480 frames of two channels with two bytes per sample make 1920 bytes, which is 10 ms at
        // 48000 frames per second.
        EXPECT_EQ(read_be32(std::string_view(head).substr(8)), 1920u);
        auto payload = mirror.audio->take(1920, "audio payload");
        if (packet > 0) {
            // 10 ms apart, unless a stalled reader made the phone drop some.
            EXPECT_GT(pts, previous);
            // Timestamps are in microseconds, so 10000 is one packet. The remainder test accepts a
            // gap of several whole packets but not a shifted clock.
            EXPECT_EQ((pts - previous) % 10000, 0u);
        }
        previous = pts;
        // Later packets are checked by header only: if some were dropped, their place in the tone
        // is not known here.
        if (packet > 0) continue;
        // The first packet is the first 480 frames of the tone, the same on both channels.
        for (int frame = 0; frame < 480; ++frame) {
            // Samples are interleaved and little-endian: frame 1, channel 1 starts at byte 1 * 4 +
            // 1 * 2 = 6. The bytes are joined as unsigned values, and the final cast to 16 bits
            // brings the sign back.
            auto sample = [&](int channel) {
                auto at = static_cast<std::size_t>(frame * 4 + channel * 2);
                return static_cast<std::int16_t>(
                    static_cast<unsigned char>(payload[at]) |
                    (static_cast<unsigned char>(payload[at + 1]) << 8));
            };
            // The tone has 440 Hz and starts at phase zero, so frame 0 is silence. A difference of
            // 1 is allowed for rounding to whole samples.
            double expected = amplitude * std::sin(2 * std::numbers::pi * 440.0 * frame / 48000.0);
            ASSERT_NEAR(sample(0), expected, 1.0) << "frame " << frame;
            ASSERT_EQ(sample(0), sample(1));
        }
    }
}

// `audio` and `control` say which connections the client opens and must agree with `options`, or
// client and server would disagree about what each connection carries.
struct OrderCase {
    std::string name;
    std::vector<std::string> options;
    bool audio, control;
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class ConnectionOrder : public MirrorServer, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ConnectionOrder, FollowsAudioAndControlSwitches) {
    const auto& c = GetParam();
    auto server = begin(c.options);
    auto mirror = connect_mirror(port_, c.audio, c.control);
    EXPECT_EQ(mirror.codec, 0x68323634u);
    if (c.audio) {
        EXPECT_EQ(read_be32(mirror.audio->take(4, "audio codec")), 0x00726177u);
    }
    if (c.control) {
        // Control answers a clipboard request.
        mirror.control->write(bytes({9}) + be64(3) + bytes({0}) + be32(0));
        // Even an empty text is acknowledged, because its sequence number 3 is not zero. This also
        // proves that the connection opened last really is the control one.
        EXPECT_EQ(mirror.control->take(9, "acknowledgement"), bytes({1}) + be64(3));
    }
    // No further connection is accepted: a fourth one reaches nobody.
    auto extra = Connection::open(port_);
    // Opening succeeds because the tunnel still listens; that the server takes no more connections
    // shows only in the closing below.
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->wait_closed(seconds(20)));
}

// Audio and control count as on unless an option turns them off, so the "All" case names just the
// audio codec.
INSTANTIATE_TEST_SUITE_P(
    Server, ConnectionOrder,
    ::testing::Values(OrderCase{"All", {"audio_codec=raw"}, true, true},
                      OrderCase{"NoAudio", {"audio=false"}, false, true},
                      OrderCase{"NoControl", {"control=false", "audio_codec=raw"}, true, false},
                      OrderCase{"VideoOnly", {"audio=false", "control=false"}, false, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(MirrorServer, KillingTheLaunchedChildEndsTheServerAndItsConnections) {
    auto server = begin();
    auto mirror = connect_mirror(port_);
    // Reading one packet first makes sure that the video is running when the process is killed.
    read_video_packet(mirror.video);
    // Kept in a variable because the number is needed again after the child has been waited for.
    pid_t pid = server.pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto result = server.wait();
    // A child ended by a signal has no exit code of its own; -1 is reported instead.
    EXPECT_EQ(result.exit_code, -1);
    // Frames that were already under way are read and discarded before the end of the stream is
    // seen.
    EXPECT_TRUE(mirror.video.wait_closed(seconds(20)));
    EXPECT_TRUE(mirror.audio->wait_closed(seconds(20)));
    EXPECT_TRUE(mirror.control->wait_closed(seconds(20)));
    // Checked after wait, because a killed child stays in the process table until its parent has
    // collected it.
    EXPECT_FALSE(process_alive(pid));
}

TEST_F(MirrorServer, EndsWhenTheComputerClosesTheVideo) {
    auto server = begin();
    {
        // The inner block ends the session: leaving it destroys `mirror`, which closes its
        // connections. No signal is sent, so the server has to finish by itself.
        auto mirror = connect_mirror(port_);
        read_video_packet(mirror.video);
    }
    auto result = server.wait(seconds(30));
    // The computer hanging up is a normal end, so the exit code is 0 and no ERROR line may appear.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The whole output is compared, so a further line on stdout would fail the test.
    EXPECT_EQ(result.out, "INFO: Device: [Talvio] Sim Phone (Android 14)\n");
    EXPECT_EQ(result.err.find("ERROR"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace talvio::sim_testing
