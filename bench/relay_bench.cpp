// Relay benchmark: packets written on a phone-side socket travel through the video relay and the
// real bridge to a WebSocket client on loopback. Prints latency (socket write to client receipt)
// and throughput, at a 16 Mbit/s 60 fps stream and flat out. Not a test: it asserts nothing.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bridge/bridge_server.hpp"
#include "lib/command_registry.hpp"
#include "recorder/recording.hpp"
#include "session/relay.hpp"
#include "video/encoder.hpp"
#include "video/screen.hpp"

using namespace talvio;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The phone thread stamps packets with this clock and main() subtracts the stamp from it. Both are
// in one process, so the difference is a true latency.
std::uint64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// User plus system time of all threads, which is why the printed figure covers the relay, the
// bridge and the client together.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct NullEvents : EventSink {
    void emit(std::string_view, const Json&) override {}
};

// One line of the results. payload matters only for filler runs; with h264 the sizes come from the
// encoder. An h264 run needs fps above 0, because its schedule divides by it.
struct Run {
    const char* name;
    std::size_t payload;
    int packets;
    double fps;              // 0: as fast as possible
    bool h264 = false;       // real frames (a drawn, moving screen) instead of filler
    bool recording = false;  // a movie is being recorded from the stream meanwhile
};

// A real stream to replay: the configuration, then frames of a screen touched along a line.
struct Stream {
    std::vector<std::uint8_t> config;
    std::vector<phone_sim::Packet> frames;
};

// Encoded once, on the first call, and shared by later runs. phone() calls it before taking its
// start time, so the encoding doesn't eat into the send schedule.
const Stream& real_stream() {
    static Stream stream = [] {
        Stream s;
        phone_sim::Screen screen("Bench Phone", 720, 1600);
        phone_sim::H264Encoder encoder(720, 1600, 60, 16'000'000);
        s.config = encoder.config();
        auto start = std::chrono::system_clock::now();
        for (int i = 0; i < 120; ++i) {
            // The touch moves from (100, 300) to (576, 1252) over the 120 frames, staying within
            // 720 x 1600, so each picture differs from the last.
            screen.touch(i == 0 ? 0 : 2, 100 + i * 4, 300 + i * 8);
            auto frame = screen.draw(start + std::chrono::milliseconds(i * 16));
            // One drawn frame may yield any number of packets, so the stream's length is taken
            // from frames.size() and not assumed to be 120.
            for (auto& packet : encoder.encode(frame, i * 16667))
                s.frames.push_back(std::move(packet));
        }
        return s;
    }();
    return stream;
}

// Lays out a 12-byte head, the word in 8 bytes and the payload length in 4, both big-endian, then
// the payload. A length of 33,333 becomes 00 00 82 35.
void write_packet(Socket& socket, std::uint64_t word, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> packet(12 + payload.size());
    for (int b = 0; b < 8; ++b) packet[b] = static_cast<std::uint8_t>(word >> (56 - 8 * b));
    for (int b = 0; b < 4; ++b)
        packet[8 + b] = static_cast<std::uint8_t>(payload.size() >> (24 - 8 * b));
    std::copy(payload.begin(), payload.end(), packet.begin() + 12);
    (void)socket.write_all(packet);
}

// Writes frame packets whose timestamp is the moment of writing.
void phone(Socket socket, Run run) {
    if (run.h264) {
        const Stream& stream = real_stream();
        const std::uint8_t size[12] = {0x80, 0,    0, 0, 0,    0,
                                       0x02, 0xD0, 0, 0, 0x06, 0x40};  // 720 x 1600
        (void)socket.write_all(size);
        // Bit 62 marks the configuration. It goes out once, before any frame, and carries no time;
        // main() doesn't count it as a packet.
        write_packet(socket, 1ULL << 62, stream.config);
        auto start = Clock::now();
        for (int i = 0; i < run.packets; ++i) {
            // Each deadline is computed from start, not from the previous send, so one late packet
            // doesn't shift the rest: at 60 fps packet 60 is due at 1,000,000 us.
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<long>(i * 1e6 / run.fps)));
            const auto& frame = stream.frames[i % stream.frames.size()];
            // The low 61 bits hold the time and bit 61 the key flag; the mask keeps the time out
            // of the flag bits.
            std::uint64_t word = (now_us() & ((1ULL << 61) - 1)) | (frame.key ? 1ULL << 61 : 0);
            write_packet(socket, word, frame.annexb);
        }
        return;
    }
    // One buffer serves the whole run: only the head is rewritten per packet, so filling the
    // payload costs nothing while sending flat out.
    std::vector<std::uint8_t> packet(12 + run.payload, 0x42);
    auto start = Clock::now();
    for (int i = 0; i < run.packets; ++i) {
        if (run.fps > 0)
            std::this_thread::sleep_until(
                start + std::chrono::microseconds(static_cast<long>(i * 1e6 / run.fps)));
        std::uint64_t word = now_us() & ((1ULL << 61) - 1);
        for (int b = 0; b < 8; ++b) packet[b] = static_cast<std::uint8_t>(word >> (56 - 8 * b));
        for (int b = 0; b < 4; ++b)
            packet[8 + b] = static_cast<std::uint8_t>(run.payload >> (24 - 8 * b));
        // A failed write means the relay's end is gone, so the thread ends quietly.
        if (!socket.write_all(packet)) return;
    }
}

}  // namespace

int main() {
    CommandRegistry registry;
    NullEvents events;
    std::vector<Run> runs = {{"16 Mbit/s at 60 fps", 16'000'000 / 8 / 60, 600, 60},
                             {"flat out, 33 KiB packets", 16'000'000 / 8 / 60, 20000, 0},
                             {"flat out, 256 KiB packets", 256 * 1024, 3000, 0},
                             {"H.264 720x1600 60 fps", 0, 600, 60, true, false},
                             {"same, while recording", 0, 600, 60, true, true}};
    std::size_t current = 0;
    // The handler runs on a worker and reads current by reference. That holds because main() moves
    // current on only after receiving the run's packets, long after the handler has copied the
    // Run.
    registry.add({"bench:relay",
                  {{"onVideo", ArgType::Channel}},
                  RunsOn::Worker,
                  [&](const Args& a) -> CommandResult {
                      // The pair stands for the phone's connection: the relay owns the first end,
                      // the phone thread the second.
                      int fds[2];
                      socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
                      start_video_relay({"bench", Socket(fds[0]), a.channel("onVideo"),
                                         std::make_shared<ServerLog>(), make_recorder_slot(),
                                         &events});
                      // Nobody joins this thread, so it takes its own Socket and its own copy of
                      // the Run.
                      std::thread(phone, Socket(fds[1]), runs[current]).detach();
                      return Json(nullptr);
                  }});
    BridgeServer bridge(registry);
    bridge.allow({"bench:relay"});
    if (!bridge.start()) return 1;

    // The page's side: a WebSocket client on loopback, reading on this thread.
    std::string host = "127.0.0.1:" + std::to_string(bridge.port());
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> client(io);
    asio::connect(client.next_layer(),
                  asio::ip::tcp::resolver(io).resolve("127.0.0.1", std::to_string(bridge.port())));
    // Must be set before the handshake, since the decorator edits the upgrade request as it is
    // built. The origin names the same host and port as the handshake.
    client.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        request.set(beast::http::field::origin, "http://" + host);
    }));
    client.handshake(host, "/bridge?secret=" + bridge.secret());

    for (; current < runs.size(); ++current) {
        if (current > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> latencies;
        std::uint64_t bytes = 0;
        // Taken after the pause between runs and before the command is sent, so the throughput
        // includes starting the relay but not the sleep.
        Clock::time_point began = Clock::now();
        double cpu_began = cpu_seconds();
        client.text(true);
        client.write(asio::buffer(
            std::string(R"({"id":1,"cmd":"bench:relay","args":{"onVideo":{"channel":1}}})")));
        beast::flat_buffer buffer;
        // Counts frames only, so packets has to equal the number of frames phone() sends;
        // otherwise the loop waits in read().
        while (static_cast<int>(latencies.size()) < runs[current].packets) {
            // read() appends to the buffer. Without clearing, data would still point at the first
            // message.
            buffer.clear();
            client.read(buffer);
            // Text messages, such as the answer to the command, are no stream data.
            if (client.got_text()) continue;
            auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
            if (data[4] != 2) continue;  // only frames carry the moment they were written
            std::uint64_t sent = 0;
            // The time follows the kind byte and one more, big-endian, at bytes 6 to 13. It
            // compares directly with now_us(), as 61 bits of microseconds last some 73,000 years.
            for (int b = 0; b < 8; ++b) sent = (sent << 8) | data[4 + 2 + b];
            latencies.push_back(static_cast<double>(now_us() - sent) / 1000.0);
            // Counts the whole message, so the bridge's own head is included in the throughput.
            bytes += buffer.size();
        }
        double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        double cpu = cpu_seconds() - cpu_began;
        // Sorted so that percentiles are plain indexes: with 600 packets the median is element 300
        // and p99 element 594.
        std::sort(latencies.begin(), latencies.end());
        std::printf(
            "%-28s %6zu packets  median %.3f ms  p99 %.3f ms  %.1f Mbit/s (%.0fx of 16 Mbit/s)  "
            "cpu %.1f%% of a core (relay, bridge and client)\n",
            runs[current].name, latencies.size(), latencies[latencies.size() / 2],
            latencies[latencies.size() * 99 / 100], bytes * 8 / seconds / 1e6,
            bytes * 8 / seconds / 16e6, 100 * cpu / seconds);
        // Shows each result as its run ends, even when the output goes to a pipe.
        std::fflush(stdout);
    }
    // Closes the TCP socket directly, without a WebSocket closing handshake; the error code
    // overload keeps a failure from throwing.
    beast::error_code ignored;
    client.next_layer().close(ignored);
    bridge.close();
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / "talvio-relay-bench");
    return 0;
}
