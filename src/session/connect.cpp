/*
 * Opens a streaming session with the phone's server and reads the first thing the server says
 * about itself. connect_streams retries the video connection until one delivers the ready byte,
 * watching the server process, the cancel flag and a deadline between tries, then opens audio and
 * control on the same port. read_handshake has to be the next read on the video socket, because
 * the 68 bytes after the ready byte are still waiting there; parse_handshake splits them into a
 * device name and a codec name.
 */
#include "session/connect.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

#include "lib/app_state.hpp"
#include "lib/text.hpp"

namespace talvio {

using namespace std::chrono;

std::string exit_status_text(int code) {
    auto bits = static_cast<std::uint32_t>(code);
    // With the top bit set the code is shown unsigned, so -1073741819 reads "exit code:
    // 0xc0000005", while 1 stays decimal.
    if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
    return fmt::format("exit code: {}", code);
}

namespace {

// A connection that delivers the ready byte in time, or nothing.
std::optional<Socket> try_ready_connection(std::uint16_t port, milliseconds wait) {
    auto socket = Socket::connect_loopback(port);
    if (!socket) return std::nullopt;
    if (!socket->set_receive_timeout(wait)) return std::nullopt;
    std::array<std::uint8_t, 1> ready;
    auto got = socket->read_some(ready);
    if (!got || *got != 1) return std::nullopt;
    // The short wait was for the ready byte alone and must not carry over to later reads of the
    // stream.
    if (!socket->set_receive_timeout(milliseconds(0))) return std::nullopt;
    return std::move(*socket);
}

std::string name_text(std::span<const std::uint8_t> bytes) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A name that fills all 64 bytes has no NUL; find then gives npos and substr keeps everything.
    return utf8_lossy(raw.substr(0, raw.find('\0')));
}

}  // namespace

std::expected<StreamSockets, ConnectError> connect_streams(std::uint16_t port, ChildProcess& server,
                                                           bool audio, bool control,
                                                           const ConnectTiming& timing) {
    auto deadline = steady_clock::now() + timing.deadline;
    StreamSockets sockets;
    while (true) {
        // Asked first in each round, so a server that has already exited is reported with its code
        // and not as a timeout.
        if (auto code = server.try_wait())
            return std::unexpected(
                ConnectError{fmt::format("The mirroring server stopped on the phone ({}).",
                                         exit_status_text(*code)),
                             true});
        if (auto video = try_ready_connection(port, timing.ready_wait)) {
            sockets.video = std::move(*video);
            break;
        }
        if (timing.cancel && *timing.cancel)
            return std::unexpected(ConnectError{std::string(kClosingText), false});
        // Checked after an attempt, so at least one is made; an attempt begun just before the
        // deadline may still use its full ready_wait.
        if (steady_clock::now() >= deadline)
            return std::unexpected(
                ConnectError{"Timed out waiting for the phone to start mirroring.", true});
        std::this_thread::sleep_for(timing.retry);
    }
    sockets.video.set_no_delay();
    // All the sockets use one port and nothing is sent here to label them, so only the order of
    // connecting tells them apart.
    if (audio) {
        auto socket = Socket::connect_loopback(port);
        if (!socket)
            return std::unexpected(
                ConnectError{"Could not open the audio channel: " + socket.error(), false});
        socket->set_no_delay();
        sockets.audio = std::move(*socket);
    }
    if (control) {
        auto socket = Socket::connect_loopback(port);
        if (!socket)
            return std::unexpected(
                ConnectError{"Could not open the control channel: " + socket.error(), false});
        socket->set_no_delay();
        sockets.control = std::move(*socket);
    }
    return sockets;
}

std::expected<DeviceInfo, std::string> parse_handshake(std::span<const std::uint8_t, 68> bytes) {
    auto codec_bytes = bytes.subspan(64, 4);
    std::uint32_t codec_id = (std::uint32_t{codec_bytes[0]} << 24) |
                             (std::uint32_t{codec_bytes[1]} << 16) |
                             (std::uint32_t{codec_bytes[2]} << 8) | codec_bytes[3];
    if (codec_id < 2) return std::unexpected("The phone could not start its video encoder.");
    // A three-letter name has a zero byte in front: 00 61 76 31 gives "av1", while 68 32 36 34
    // uses all four bytes for "h264".
    auto codec = codec_bytes[0] == 0 ? codec_bytes.subspan(1) : codec_bytes;
    std::string_view raw(reinterpret_cast<const char*>(codec.data()), codec.size());
    return DeviceInfo{name_text(bytes.first(64)), utf8_lossy(raw)};
}

std::expected<DeviceInfo, std::string> read_handshake(Socket& video) {
    if (auto set = video.set_receive_timeout(seconds(10)); !set)
        return std::unexpected("The phone did not start streaming: " + set.error());
    std::array<std::uint8_t, 68> bytes;
    if (auto got = video.read_exact(bytes); !got)
        return std::unexpected("The phone did not start streaming: " + got.error());
    if (auto cleared = video.set_receive_timeout(milliseconds(0)); !cleared)
        return std::unexpected("The phone did not start streaming: " + cleared.error());
    return parse_handshake(bytes);
}

}  // namespace talvio
