// How the simulated mirroring server fails: the scenario's switches, a missing jar, and
// command lines it rejects, each as the computer and the server's log see it.

#include <gtest/gtest.h>

#include "mirror_client.hpp"
#include "processes.hpp"
#include "sim_phone.hpp"

namespace talvio::sim_testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Fixture for a server launched with failure switches in the phone's scenario. Tests that need a
// missing jar or another client version do the steps of begin() themselves.
class ServerFailures : public SimPhoneTest {
  protected:
    Child begin(const json& server_switches,
                const std::vector<std::string>& options = {"audio_codec=raw"}) {
        start({{"server", server_switches}});
        // Pushed before launch; without the jar the server dies as in MissingJarFailsLikeTheShell.
        push_jar();
        port_ = forward();
        return launch(options);
    }
    int port_ = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ServerFailures, ExitBeforeReadyLogsAnErrorLine) {
    auto server = begin({{"failBeforeReady", "Could not get the display"}});
    auto result = server.wait(seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    // Compared whole, not searched: the error line must be all the server logs.
    EXPECT_EQ(result.err, "ERROR: Could not get the display\n");
    // Nothing listens: the tunnel closes connections at once.
    auto connection = Connection::open(port_);
    // Opening succeeds even with no server, because the tunnel's own end accepts; only the close
    // that follows shows that nothing is behind it.
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->wait_closed(seconds(5)));
}

TEST_F(ServerFailures, NeverReadyHoldsConnectionsSilently) {
    auto server = begin({{"neverReady", true}});
    // The tunnel closes connections until the server listens; then it holds them, silent.
    std::optional<Connection> held;
    // A connection the tunnel closes does not read as a timeout, so the attempt is repeated.
    // `held` lives outside the lambda so that the connection that stayed open can be used
    // afterwards.
    ASSERT_TRUE(wait_until(
        [&] {
            held = Connection::open(port_);
            std::string byte;
            return held && held->read(byte, 1, milliseconds(1500)) == Connection::Read::timeout;
        },
        seconds(30)));
    std::string byte;
    // Together with the 1500 ms above, that is at least 3.1 seconds of silence on one connection.
    EXPECT_EQ(held->read(byte, 1, milliseconds(1600)), Connection::Read::timeout);
    // A later connection gets the same treatment as the first.
    auto second = Connection::open(port_);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->read(byte, 1, milliseconds(1600)), Connection::Read::timeout);
}

struct CodecCase {
    std::string name;
    std::uint32_t codec;
    // Holds the newline too, so the message must end its line.
    std::string error_line;
    friend void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }
};

class VideoCodecIds : public ServerFailures, public ::testing::WithParamInterface<CodecCase> {};

// The client still receives the phone's name and the codec id; the server exits with the error
// only after announcing them.
TEST_P(VideoCodecIds, EndTheServerWhenBelowTwo) {
    const auto& c = GetParam();
    auto server = begin({{"videoCodecId", c.codec}});
    auto mirror = connect_mirror(port_);
    EXPECT_EQ(mirror.name, "Sim Phone");
    EXPECT_EQ(mirror.codec, c.codec);
    auto result = server.wait(seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(contains(result.err, c.error_line)) << result.err;
    EXPECT_TRUE(mirror.video.wait_closed(seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(
    Server, VideoCodecIds,
    ::testing::Values(CodecCase{"Disabled", 0, "ERROR: Video encoding disabled on this phone\n"},
                      CodecCase{"Error", 1, "ERROR: Could not open the video encoder\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerFailures, OtherVideoCodecIdIsAnnouncedAndStreamingGoesOn) {
    auto server = begin({{"videoCodecId", 0x68323635}});  // "h265"
    auto mirror = connect_mirror(port_);
    EXPECT_EQ(mirror.codec, 0x68323635u);
    // The size packet shows that streaming went on after the unusual id: only 0 and 1 are covered
    // as ending the server.
    EXPECT_TRUE(read_video_packet(mirror.video).size);
}

TEST_F(ServerFailures, VideoCutMidPacket) {
    auto server = begin({{"cutVideoAfter", 4}});
    auto mirror = connect_mirror(port_);
    // Exactly four whole packets are consumed, so the next bytes on the connection belong to the
    // one that is cut.
    for (int i = 0; i < 4; ++i) read_video_packet(mirror.video);
    // The fifth packet starts but never completes.
    expect_stream_cut(mirror.video, server);
}

struct AudioCase {
    std::string name;
    std::uint32_t codec;
    friend void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }
};

class AudioCodecIds : public ServerFailures, public ::testing::WithParamInterface<AudioCase> {};

// Even a real codec id, Opus, ends the sound here, since the server was launched with
// audio_codec=raw.
TEST_P(AudioCodecIds, EndTheSoundButNotTheVideo) {
    const auto& c = GetParam();
    auto server = begin({{"audioCodecId", c.codec}});
    auto mirror = connect_mirror(port_);
    EXPECT_EQ(read_be32(mirror.audio->take(4, "audio codec")), c.codec);
    EXPECT_TRUE(mirror.audio->wait_closed(seconds(20)));
    // Read after the sound has closed, to show that the video outlives it.
    for (int i = 0; i < 3; ++i) read_video_packet(mirror.video);
}

INSTANTIATE_TEST_SUITE_P(Server, AudioCodecIds,
                         ::testing::Values(AudioCase{"Disabled", 0}, AudioCase{"Error", 1},
                                           AudioCase{"Opus", 0x6f707573}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerFailures, UnknownDeviceMessageComesFirstOnControl) {
    auto server = begin({{"unknownDeviceMessage", 9}});
    auto mirror = connect_mirror(port_);
    EXPECT_EQ(mirror.control->take(1, "device message"), std::string(1, '\x09'));
    // Control still works after it.
    mirror.control->write(std::string(1, '\x09') + be64(4) + std::string(1, '\0') + be32(0));
    EXPECT_EQ(mirror.control->take(9, "acknowledgement"), std::string(1, '\x01') + be64(4));
}

TEST_F(ServerFailures, SlowStartClosesEarlyConnectionsThenBecomesReady) {
    // Taken before the launch, so setup time can only lengthen the measured span and the lower
    // bound below holds on a slow machine.
    auto started = Clock::now();
    auto server = begin({{"startDelayMs", 3000}});
    auto first = Connection::open(port_);
    ASSERT_TRUE(first);
    // Being closed shows that the server was not listening yet.
    EXPECT_TRUE(first->wait_closed(seconds(5)));
    auto mirror = connect_mirror(port_);
    EXPECT_GE(Clock::now() - started, milliseconds(3000));
    EXPECT_EQ(mirror.codec, 0x68323634u);
}

TEST_F(ServerFailures, LateReadyByteComesAfterTheDelay) {
    // With sound and control off, the video connection is the only one the server needs.
    auto server = begin({{"readyDelayMs", 3000}}, {"audio=false", "control=false"});
    std::optional<Connection> video;
    Clock::time_point opened;
    // The tunnel closes connections until the server listens; then one is held.
    ASSERT_TRUE(wait_until(
        [&] {
            // Set again on each try, so the delay is measured from just before the connection that
            // was finally held, not from the ones the tunnel closed.
            opened = Clock::now();
            video = Connection::open(port_);
            std::string byte;
            return video && video->read(byte, 1, milliseconds(1000)) == Connection::Read::timeout;
        },
        seconds(30)));
    // About a second of the delay has already passed in the read above; the long limit leaves room
    // for the rest.
    video->take(1, "ready byte", seconds(20));
    EXPECT_GE(Clock::now() - opened, milliseconds(3000));
    // 68 bytes are a 64-byte name field and a four-byte codec id; substr(64) leaves the id.
    EXPECT_EQ(read_be32(video->take(68, "name and codec").substr(64)), 0x68323634u);
}

// Everything but push_jar() is done, so the missing jar is the only cause.
TEST_F(ServerFailures, MissingJarFailsLikeTheShell) {
    start();
    forward();
    auto result = launch().wait(seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    // "Error:" in mixed case is the Java launcher's wording, not the "ERROR:" of the server's log,
    // and it goes to the error output, leaving `out` empty.
    EXPECT_TRUE(contains(result.err,
                         "Error: Could not find or load main class com.genymobile.scrcpy.Server\n"))
        << result.err;
    EXPECT_TRUE(contains(result.err, "java.lang.ClassNotFoundException")) << result.err;
}

struct RejectCase {
    std::string name;
    std::vector<std::string> options;
    // The version the client claims to be, passed to the server on its command line.
    std::string version;
    std::string exception;
    friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class RejectedCommandLines : public SimPhoneTest,
                             public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedCommandLines, DieWithAnErrorLine) {
    const auto& c = GetParam();
    start();
    push_jar();
    // Spawned directly so that the version can be chosen. No port is forwarded, because the server
    // must die before any connection matters.
    auto result = sim().spawn(server_args(c.options, c.version)).wait(seconds(30));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "ERROR: Exception on thread Thread[main,5,main]\n" + c.exception + "\n");
}

// Each case has one thing wrong: the bad options come with the matching version 5.0.1, and the
// wrong version comes with no options, so the exception can have only one cause.
INSTANTIATE_TEST_SUITE_P(
    Server, RejectedCommandLines,
    ::testing::Values(
        RejectCase{"UnknownKey",
                   {"bogus=1"},
                   "5.0.1",
                   "java.lang.IllegalArgumentException: Unknown server option: bogus"},
        RejectCase{"NotAPair",
                   {"audio"},
                   "5.0.1",
                   "java.lang.IllegalArgumentException: Invalid key=value pair: \"audio\""},
        RejectCase{"BadNumber",
                   {"max_size=big"},
                   "5.0.1",
                   "java.lang.NumberFormatException: For input string: \"big\""},
        RejectCase{"BadLogLevel",
                   {"log_level=loud"},
                   "5.0.1",
                   "java.lang.IllegalArgumentException: Invalid log level: loud"},
        RejectCase{"OtherVersion",
                   {},
                   "2.4",
                   "java.lang.IllegalArgumentException: The server version (5.0.1) does not "
                   "match the client (2.4)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace talvio::sim_testing
