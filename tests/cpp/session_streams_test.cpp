// The session's stream readers over real connections: the relay, the device-message reader, the
// connection loop and the handshake.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "session/connect.hpp"
#include "session/device_messages.hpp"
#include "session/relay.hpp"
#include "session/server_log.hpp"
#include "session/video_packet.hpp"
#include "session_fixture.hpp"

namespace talvio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Connection;
using namespace std::chrono_literals;

// Events and channel messages as they arrive, with a wait for a condition.
struct Recorder : EventSink {
    // Guards both lists. The relay fills them from its own thread, and RecordingChannel takes this
    // same mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<Bytes> messages;

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard guard(mutex);
        events.emplace_back(std::string(event), payload);
        changed.notify_all();
    }
    // The condition runs with the mutex held, so it may read the lists but must not lock. The
    // result is false if it still does not hold after 30 seconds.
    template <typename F>
    bool wait(F condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, condition);
    }
};

// Stands in for the window's end of a channel and files each message in the Recorder, which must
// outlive it. With closed set, a send fails the way it does once the window is gone.
struct RecordingChannel : Channel {
    Recorder& sink;
    bool closed = false;
    explicit RecordingChannel(Recorder& sink) : sink(sink) {}
    std::expected<void, std::string> send(std::span<const std::uint8_t> message) override {
        std::lock_guard guard(sink.mutex);
        if (closed) return std::unexpected("closed");
        sink.messages.emplace_back(message.begin(), message.end());
        sink.changed.notify_all();
        return {};
    }
};

// The lowest n bytes of v, most significant first: be(5, 4) gives 00 00 00 05.
Bytes be(std::uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Builds a packet as the phone sends it: an 8-byte header with flags and timestamp, the payload
// length in 4 bytes, then the payload. With an empty payload the result is just the 12-byte head.
Bytes packet(std::uint64_t header, const Bytes& payload) {
    Bytes out = be(header, 8);
    Bytes size = be(payload.size(), 4);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void send(Socket& socket, const Bytes& bytes) {
    ASSERT_TRUE(socket.write_all(bytes));
}

TEST(VideoPacket, HeadsBecomeChannelMessageHeads) {
    struct Case {
        Bytes head;
        Bytes message_head;
    };
    // The top three bits are flags and the bits below them hold the timestamp. A size packet uses
    // its 12 bytes differently: 4 for the flags, 4 for the width and 4 for the height.
    const std::uint64_t size_bit = 1ULL << 63, config_bit = 1ULL << 62, key_bit = 1ULL << 61;
    // The shift keeps the upper half, 0xA0000000, in which the size bit and the key bit are both
    // set. The size bit has to win.
    Bytes size_packet = be((size_bit | key_bit | 0x5) >> 32, 4);  // other bits set: still a size
    Bytes dims = be((1080ULL << 32) | 2400, 8);
    size_packet.insert(size_packet.end(), dims.begin(), dims.end());
    // A message head has 10 bytes: the kind (0 size, 1 configuration, 2 frame), the key flag and 8
    // bytes of content. Those are the width and height, here 0x438 by 0x960, or the timestamp,
    // such as 0x0F4240 for 1,000,000. A configuration carries no time, so its 777 is gone.
    const Case cases[] = {
        {size_packet, {0, 0, 0, 0, 0x04, 0x38, 0, 0, 0x09, 0x60}},
        {packet(config_bit | 777, {}), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {packet(key_bit | 1000000, {}), {2, 1, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40}},
        {packet(33333, {}), {2, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x35}},
    };
    for (const Case& c : cases) {
        auto head = parse_video_packet_head(std::span<const std::uint8_t, 12>(c.head.data(), 12));
        auto bytes = channel_message_head(head);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.message_head);
    }
}

TEST(Relay, ForwardsEveryPacketThenReportsTheEnd) {
    Recorder sink;
    auto channel = std::make_shared<RecordingChannel>(sink);
    auto log = std::make_shared<ServerLog>();
    log->append("INFO: Device: Pixel");
    log->append("ERROR: Encoding error: java.lang.IllegalStateException");
    auto video = Connection::make();
    // Takes over our end of the connection and returns at once, while the relay reads on a thread
    // of its own.
    start_video_relay({"R58", std::move(video.ours), channel, log, make_recorder_slot(), &sink});

    Bytes size = be(0x80000000u, 4);
    Bytes dims = be((720ULL << 32) | 1600, 8);
    size.insert(size.end(), dims.begin(), dims.end());
    send(video.phone, size);
    send(video.phone, packet(1ULL << 62, {0, 0, 0, 1, 0x67}));
    send(video.phone, packet((1ULL << 61) | 5, {0, 0, 0, 1, 0x65, 9}));
    // A frame without payload must still arrive, as a bare 10-byte head.
    send(video.phone, packet(6, {}));
    Bytes big(3 * 1024 * 1024, 0xAB);  // more than the reader's buffer at once
    send(video.phone, packet(7, big));
    // One message for each packet: size, configuration, key frame, empty frame and big frame.
    // Waiting for all five keeps the phone's end open until they are through.
    ASSERT_TRUE(sink.wait([&] { return sink.messages.size() == 5; }));
    video.phone = Socket();  // the phone goes away

    // The end is reported after the last message, so from here on the lists no longer change and
    // can be read without the lock.
    ASSERT_TRUE(sink.wait([&] { return !sink.events.empty(); }));
    EXPECT_EQ(sink.messages[0], (Bytes{0, 0, 0, 0, 0x02, 0xD0, 0, 0, 0x06, 0x40}));
    EXPECT_EQ(sink.messages[1], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x67}));
    EXPECT_EQ(sink.messages[2], (Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0x65, 9}));
    EXPECT_EQ(sink.messages[3], (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 6}));
    EXPECT_EQ(sink.messages[4].size(), 10 + big.size());
    EXPECT_EQ(sink.messages[4].back(), 0xAB);
    EXPECT_EQ(sink.events[0].first, "session-ended");
    // Only the log line with the error is added to the reason; the INFO line is left out.
    EXPECT_EQ(sink.events[0].second.dump(),
              Json({{"serial", "R58"},
                    {"reason",
                     "Video stream ended: failed to fill whole buffer\n"
                     "ERROR: Encoding error: java.lang.IllegalStateException"}})
                  .dump());
}

TEST(Relay, EndsWhenTheWindowClosesOrThePhoneAnnouncesTooMuch) {
    struct Case {
        bool close_channel;
        std::uint32_t announced;
        std::string reason;
    };
    // The first case needs a complete packet, because the relay notices the closed window when it
    // passes the message on. The second is one byte over 64 MiB and must be refused from its head
    // alone.
    const Case cases[] = {
        {true, 4, "The window closed."},
        {false, kMaxVideoPayload + 1,
         "Video stream ended: the phone announced a video packet of 67108865 bytes, more than the "
         "64 "
         "MiB Talvio accepts."},
    };
    for (const Case& c : cases) {
        Recorder sink;
        auto channel = std::make_shared<RecordingChannel>(sink);
        channel->closed = c.close_channel;
        auto video = Connection::make();
        start_video_relay({"R58", std::move(video.ours), channel, std::make_shared<ServerLog>(),
                           make_recorder_slot(), &sink});
        Bytes head = be(9, 8);
        Bytes size = be(c.announced, 4);
        head.insert(head.end(), size.begin(), size.end());
        // Adds the 4 payload bytes in the first case and nothing in the second. A relay that
        // waited for the announced bytes would never report an end there.
        head.resize(head.size() + (c.close_channel ? c.announced : 0), 1);
        send(video.phone, head);
        ASSERT_TRUE(sink.wait([&] { return !sink.events.empty(); }));
        EXPECT_EQ(sink.events[0].second["reason"], c.reason);
    }
}

TEST(ServerLog, KeepsTheLastTwentyLinesAndQuotesTheErrorOnes) {
    ServerLog log;
    EXPECT_EQ(log.enrich("Timed out."), "Timed out.");
    // Of 25 lines the last 20 stay, so the first one quoted is number 6.
    for (int i = 1; i <= 25; ++i) log.append("ERROR: line " + std::to_string(i));
    std::string enriched = log.enrich("Ended.");
    EXPECT_TRUE(enriched.starts_with("Ended.\nERROR: line 6\nERROR: line 7\n"));
    EXPECT_TRUE(enriched.ends_with("\nERROR: line 25"));

    // A line is quoted if it has ERROR in capitals or names an exception. The word in lower case
    // is not enough, and the quoted lines keep their order.
    ServerLog mixed;
    mixed.append("A: java.lang.IllegalStateException: x");
    mixed.append("an error in lower case");
    mixed.append("INFO: fine");
    mixed.append("B ERROR");
    EXPECT_EQ(mixed.enrich("Timed out waiting for the phone to start mirroring."),
              "Timed out waiting for the phone to start mirroring.\nA: "
              "java.lang.IllegalStateException: x\nB ERROR");
}

TEST(ServerLog, ReadsBothPipesLineByLine) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    // The log takes over both read ends, so the test closes only the write ends.
    auto log = start_server_log(out[0], err[0]);
    std::string text = "INFO: one\r\nERROR: two\n";
    ASSERT_EQ(::write(out[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string text2 = "Exception in thread main";  // no final line feed
    ASSERT_EQ(::write(err[1], text2.data(), text2.size()), static_cast<ssize_t>(text2.size()));
    ::close(out[1]);
    ::close(err[1]);
    std::string enriched;
    // The pipes are read independently, and either text can come first. Each loop therefore polls
    // for its own line, for up to 30 seconds, and the last result holds both.
    for (int i = 0;
         i < 3000 && (enriched = log->enrich("M")).find("Exception") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 3000 && (enriched = log->enrich("M")).find("two") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(enriched.find("\nERROR: two"), std::string::npos);
    EXPECT_EQ(enriched.find('\r'), std::string::npos);
    EXPECT_NE(enriched.find("\nException in thread main"), std::string::npos);
}

TEST(ServerLog, LinesAreDecodedLossilyAndBounded) {
    const std::string longest(LineSplitter::kMaxLine, 'x');
    // A line is decoded once it is complete, so a character cut in two between chunks survives,
    // while a lone bad byte becomes U+FFFD. What goes past the limit is dropped up to the next
    // line feed, and the line after it is read normally. A carriage return before the line feed
    // does not count towards the length.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"a\xFF b\nnext\n"}, {"a\xEF\xBF\xBD b", "next"}},
        {{"\xC3", "\xA9t\xC3", "\xA9\r\n"}, {"\xC3\xA9t\xC3\xA9"}},  // split characters
        {{"one\r\n\r\ntwo"}, {"one", "", "two"}},
        {{longest + "yyy", "zzz\nafter\n"}, {longest, "after"}},
        {{longest, "\r\n"}, {longest}},
        {{std::string(200 * 1024, 'x')}, {longest}},  // cut, and the output ends there
    };
    for (const Case& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        auto deliver = [&](std::string line) { lines.push_back(std::move(line)); };
        for (const std::string& chunk : c.chunks) splitter.feed(chunk, deliver);
        // Delivers a last line that had no line feed, and adds nothing when the text ended with
        // one.
        splitter.finish(deliver);
        EXPECT_EQ(lines, c.lines) << c.chunks.front().substr(0, 16);
    }
}

// The server writes its log on: a bad line must not close the pipe under it.
TEST(ServerLog, KeepsReadingPastALineThatIsNotText) {
    auto out = Connection::make();
    // The log takes ownership of the descriptor, so it gets a duplicate. The -1 means that there
    // is no second pipe.
    auto log = start_server_log(::dup(out.ours.fd()), -1);
    // Leaves the log as the sole reader. If it gave up after the bad line, the second send would
    // find no reader and fail.
    out.ours = Socket();
    send(out.phone, Bytes{'E', 'R', 'R', 'O', 'R', ' ', 0xFF, '\n'});
    // Waits until the bad line has been handled, so that the later one is sent to a reader that
    // has already met it.
    for (int i = 0; i < 3000 && log->enrich("M") == "M"; ++i) std::this_thread::sleep_for(10ms);
    std::string later = "ERROR: later\n";
    send(out.phone, Bytes(later.begin(), later.end()));
    std::string enriched;
    for (int i = 0; i < 3000 && (enriched = log->enrich("M")).find("later") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(enriched, "M\nERROR \xEF\xBF\xBD\nERROR: later");
}

TEST(DeviceMessages, ClipboardTextReachesTheComputerAndUnknownTypesStop) {
    auto control = Connection::make();
    std::vector<std::string> clipboard;
    // The first byte is the type, and the type decides what follows: 8 bytes for an
    // acknowledgement, a 4-byte length and text for the clipboard, two 2-byte fields and data for
    // HID output. After an unknown type the length of the rest cannot be known, so the reader has
    // to stop.
    Bytes stream = {1, 0, 0, 0, 0, 0,   0,    0,   7,  // acknowledgement
                    0, 0, 0, 0, 3, 'a', 0xFF, 'b',     // clipboard with a bad byte
                    2, 0, 1, 0, 2, 9,   9,             // HID output
                    0, 0, 0, 0, 0,                     // empty clipboard
                    3,                                 // unknown: the reader stops here
                    0, 0, 0, 0, 1, 'z'};
    send(control.phone, stream);
    // Runs on the test's own thread while the phone's end is still open, so the return is due to
    // the unknown type and not to the end of the stream.
    read_device_messages(control.ours, [&](const std::string& text) { clipboard.push_back(text); });
    EXPECT_EQ(clipboard, (std::vector<std::string>{"a\xEF\xBF\xBD"
                                                   "b",
                                                   ""}));
}

TEST(DeviceMessages, OversizedClipboardIsNotAllocated) {
    auto control = Connection::make();
    // Announces 4 GiB less one byte and sends none of it. The connection stays open, so the reader
    // must refuse the length itself; if it waited for the text, this test would hang.
    send(control.phone, {0, 0xFF, 0xFF, 0xFF, 0xFF});
    int calls = 0;
    read_device_messages(control.ours, [&](const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// Whether some thread of this process waits in recvfrom on `fd` with nothing left to read.
bool waits_reading(int fd) {
    int count = 0;
    // Bytes still waiting mean that the reader has not caught up yet.
    if (::ioctl(fd, FIONREAD, &count) != 0 || count != 0) return false;
    char expected[32];
    // The kernel shows a blocked thread's system call as its number followed by the arguments in
    // hex. Descriptor 5 gives "45 0x5 " on x86-64, and the closing space keeps it from matching
    // 0x5f.
    std::snprintf(expected, sizeof expected, "%d 0x%x ", SYS_recvfrom, fd);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        std::string line;
        // A thread that has ended since the listing, or is running, gives no matching line and is
        // passed over.
        if (std::getline(in, line) && line.starts_with(expected)) return true;
    }
    return false;
}

std::size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    // Adds the blocks that malloc maps separately, because a large buffer shows up there and not
    // in the ordinary heap figure.
    return info.uordblks + info.hblkhd;
}

// A phone that announces a large message and sends a few of its bytes: the reader holds memory
// for what came, not for what was announced.
TEST(StreamReaders, AnAnnouncedSizeCostsNoMemoryBeforeItsBytesArrive) {
    // Lies far above what a few bytes need and well below the 16 MiB and 60 MiB announced, so an
    // allocation made ahead of the data is sure to show.
    constexpr std::size_t kBound = 8 << 20;
    {
        auto control = Connection::make();
        send(control.phone, {0, 0x00, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c'});  // 16 MiB of clipboard
        std::size_t before = heap_in_use();
        std::thread reader([&] { read_device_messages(control.ours, [](const std::string&) {}); });
        // Measuring makes sense only once the reader has taken the length and the three letters
        // and waits for more. Before that, an early allocation might not have happened yet.
        for (int i = 0; i < 3000 && !waits_reading(control.ours.fd()); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(waits_reading(control.ours.fd()));
        EXPECT_LT(heap_in_use() - before, kBound) << "clipboard";
        // Ends the stream, without which the reader would go on waiting and the join would not
        // return.
        control.phone = Socket();
        reader.join();
    }
    {
        Recorder sink;
        auto video = Connection::make();
        // Noted here because the socket is moved into the relay, and the number is still needed to
        // watch it.
        int fd = video.ours.fd();
        Bytes head = be(0, 8);  // a frame of 60 MiB, of which 3 bytes come
        // Stays under the 64 MiB limit, so the relay accepts the length and waits for the rest.
        Bytes size = be(60 << 20, 4);
        head.insert(head.end(), size.begin(), size.end());
        head.insert(head.end(), {1, 2, 3});
        send(video.phone, head);
        std::size_t before = heap_in_use();
        start_video_relay({"R58", std::move(video.ours), std::make_shared<RecordingChannel>(sink),
                           std::make_shared<ServerLog>(), make_recorder_slot(), &sink});
        for (int i = 0; i < 3000 && !waits_reading(fd); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(waits_reading(fd));
        EXPECT_LT(heap_in_use() - before, kBound) << "video";
        video.phone = Socket();
        // The relay uses sink until it has reported the end, so sink must not go out of scope
        // earlier.
        ASSERT_TRUE(sink.wait([&] { return !sink.events.empty(); }));
    }
}

// A loopback listener that plays the tunnel and the phone's server.
struct Tunnel {
    int fd;
    std::uint16_t port;
    Tunnel() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system choose a free one; it is read back below.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Tunnel() { ::close(fd); }
    // Returns an owning socket, so a caller that ignores the result closes the connection at once.
    Socket accept() { return Socket(::accept(fd, nullptr, nullptr)); }
};

TEST(Connect, RetriesUntilTheServerIsReadyThenOpensTheOtherSockets) {
    Tunnel tunnel;
    auto server = ChildProcess::start({"/bin/sleep", {"30"}});
    ASSERT_TRUE(server);
    std::thread phone([&] {
        // Not listening yet: the tunnel drops the first connections.
        for (int i = 0; i < 3; ++i) tunnel.accept();
        // A server too slow with its ready byte: given up on after the wait.
        Socket slow = tunnel.accept();
        // The client has given up by now, and its next attempt waits in the backlog for the accept
        // below.
        std::this_thread::sleep_for(400ms);
        send(slow, {1});
        Socket video = tunnel.accept();
        // The value of the ready byte does not matter: this one is 0, the late one was 1.
        send(video, {0});
        // Audio is opened before control, and the phone can tell them apart only by that order.
        // The two letters show whether the client sorted them the same way.
        Socket audio = tunnel.accept();
        Socket control = tunnel.accept();
        send(audio, {'A'});
        send(control, {'C'});
        std::this_thread::sleep_for(200ms);
    });
    // The slow connection needs 400 ms, longer than the 200 ms allowed here, and the ten seconds
    // leave room for all five attempts.
    ConnectTiming timing{10000ms, 200ms, 20ms};
    auto sockets = connect_streams(tunnel.port, *server, true, true, timing);
    // Comes before the first ASSERT, since a return with the thread still joinable would end the
    // whole program. The child is ended early too, so that a failure does not leave it running.
    phone.join();
    server->kill();
    server->wait();
    ASSERT_TRUE(sockets) << sockets.error().text;
    std::uint8_t byte = 0;
    ASSERT_TRUE(sockets->audio->read_exact(std::span(&byte, 1)));
    EXPECT_EQ(byte, 'A');
    ASSERT_TRUE(sockets->control->read_exact(std::span(&byte, 1)));
    EXPECT_EQ(byte, 'C');
}

TEST(Connect, FailuresBeforeTheServerIsReady) {
    Tunnel tunnel;  // accepts into its backlog and never answers
    auto gone = ChildProcess::start({"/bin/sh", {"-c", "exit 1"}});
    ASSERT_TRUE(gone);
    // Makes sure the child has ended, so the connection loop finds a stopped server and not one
    // about to stop.
    for (int i = 0; i < 3000 && !gone->try_wait(); ++i) std::this_thread::sleep_for(10ms);
    auto stopped = connect_streams(tunnel.port, *gone, false, false, {1000ms, 100ms, 10ms});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "The mirroring server stopped on the phone (exit code: 1).");
    // Marks the message as one to which the server's own log lines may be added.
    EXPECT_TRUE(stopped.error().enrich);

    // This server stays alive, so only the time limit of 300 ms can end the attempt.
    auto running = ChildProcess::start({"/bin/sleep", {"30"}});
    auto timed_out = connect_streams(tunnel.port, *running, false, false, {300ms, 50ms, 10ms});
    running->kill();
    running->wait();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text, "Timed out waiting for the phone to start mirroring.");

    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // Negative as an int, this status is printed as its 32 bits in hex, while a plain 1 stays
    // decimal.
    EXPECT_EQ(exit_status_text(static_cast<int>(0xC000013A)), "exit code: 0xc000013a");
}

TEST(Handshake, NameAndCodec) {
    // Builds the 68 bytes that open the video stream: 64 for the name, filled up with zeros, and 4
    // for the codec.
    auto handshake = [](const std::string& name, Bytes codec) {
        Bytes bytes(68, 0);
        std::copy(name.begin(), name.end(), bytes.begin());
        std::copy(codec.begin(), codec.end(), bytes.begin() + 64);
        return parse_handshake(std::span<const std::uint8_t, 68>(bytes.data(), 68));
    };
    auto pixel = handshake("Pixel 7", {'h', '2', '6', '4'});
    ASSERT_TRUE(pixel);
    EXPECT_EQ(pixel->device_name, "Pixel 7");
    EXPECT_EQ(pixel->codec, "h264");
    // A name that fills the field has no zero after it, so reading must stop at 64 bytes and not
    // run on into the codec.
    EXPECT_EQ(handshake(std::string(64, 'N'), {'h', '2', '6', '5'})->device_name,
              std::string(64, 'N'));
    // A three-letter codec is padded with a zero in front, which must not become part of its name.
    EXPECT_EQ(handshake("x", {0, 'a', 'v', '1'})->codec, "av1");
    EXPECT_EQ(handshake("caf\xFF", {'h', '2', '6', '4'})->device_name, "caf\xEF\xBF\xBD");
    // A codec number of 0 or 1 stands for a failure on the phone and not for a codec.
    for (Bytes bad : {Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 1}})
        EXPECT_EQ(handshake("x", bad).error(), "The phone could not start its video encoder.");

    auto video = Connection::make();
    // Only 3 of the 68 bytes arrive before the end, which must give an error and not a shortened
    // name.
    send(video.phone, {'P', 0, 0});
    video.phone = Socket();
    EXPECT_EQ(read_handshake(video.ours).error(),
              "The phone did not start streaming: failed to fill whole buffer");
}

TEST(Session, StopEndsEverythingAndIsHarmlessTwice) {
    // Declared before the session, because the session's tunnel callback writes into the rig.
    testing::SessionRig rig;
    Recorder sink;
    auto session = rig.make("R58", 41000, true, &sink);
    ASSERT_TRUE(session->send_control(Bytes{17}));
    std::uint8_t byte = 0;
    ASSERT_TRUE(rig.control.phone.read_exact(std::span(&byte, 1)));
    EXPECT_EQ(byte, 17);

    session->stop();
    session->stop();
    // Both calls remove the tunnel, so that removal has to bear being repeated.
    EXPECT_EQ(rig.removed_tunnels, (std::vector<std::string>{"R58 tcp:41000", "R58 tcp:41000"}));
    auto after = session->send_control(Bytes{17});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().starts_with("Lost connection to the phone: ")) << after.error();
    EXPECT_TRUE(sink.events.empty());  // nothing was recording

    testing::SessionRig no_control;
    auto viewer = no_control.make("V", 41001, false);
    EXPECT_TRUE(viewer->send_control(Bytes{17}));  // nothing to send it on, and that is fine
    viewer->stop();
}

// The bytes waiting to be read on a socket.
int unread(Socket& socket) {
    int count = 0;
    ::ioctl(socket.fd(), FIONREAD, &count);
    return count;
}

// A phone that stops reading its control socket: a write larger than every buffer blocks.
TEST(Session, StopFinishesWhileAControlWriteIsBlocked) {
    testing::SessionRig rig;
    rig.control_send_timeout = 10min;  // only the stop may end this write
    auto session = rig.make("R58", 41002);
    std::promise<std::expected<void, std::string>> written;
    std::thread writer([&] { written.set_value(session->send_control(Bytes(64 << 20, 7))); });
    // The first bytes at the phone show that the write has begun. Since nobody reads them, 64 MiB
    // cannot fit in the buffers and the writer gets stuck.
    for (int i = 0; i < 3000 && unread(rig.control.phone) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(unread(rig.control.phone), 0);

    // Runs on another thread so that a stop that hangs can be noticed after 30 seconds instead of
    // holding up the test.
    auto stopped = std::async(std::launch::async, [&] { session->stop(); });
    bool finished = stopped.wait_for(30s) == std::future_status::ready;
    rig.control.phone = Socket();  // unblocks the writer if the stop could not
    writer.join();
    stopped.wait();
    // Checked only after both threads are done, so a failure leaves nothing waiting.
    EXPECT_TRUE(finished) << "the stop waited for the blocked write";
    auto result = written.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Lost connection to the phone: ")) << result.error();
}

TEST(Session, AControlWriteThePhoneDoesNotTakeFailsInsteadOfBlocking) {
    testing::SessionRig rig;
    rig.control_send_timeout = 200ms;
    auto session = rig.make("R58", 41003);
    // Fails after about 200 ms, when the buffers are full and the phone still takes nothing.
    auto first = session->send_control(Bytes(64 << 20, 7));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Lost connection to the phone: it stopped taking control messages.");
    // Part of a message may have gone out, so nothing more is written on this connection.
    int before = unread(rig.control.phone);
    auto next = session->send_control(Bytes{17});
    ASSERT_FALSE(next);
    // The connection remembers its failure: even one byte is refused with the same text, and the
    // unchanged count below shows that nothing was sent. A new message after half of an old one
    // would be read as the old one's remainder.
    EXPECT_EQ(next.error(), first.error());
    EXPECT_EQ(unread(rig.control.phone), before);
    session->stop();
}

}  // namespace
}  // namespace talvio
