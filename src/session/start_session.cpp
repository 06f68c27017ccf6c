#include "session/start_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "audio/audio_thread.hpp"
#include "session/connect.hpp"
#include "session/deploy.hpp"
#include "session/registry.hpp"
#include "session/relay.hpp"
#include "session/scid.hpp"
#include "session/server_log.hpp"

namespace talvio {

namespace {

// What a start owns until the session is registered; released in reverse on failure.
struct Launched {
    std::string serial;
    std::uint16_t port;
    const AdbRunner& adb;
    std::optional<ChildProcess> server;

    void release() {
        if (server) {
            server->kill();
            server->wait();  // a killed child ends at once; waiting leaves no zombie behind
        }
        remove_forward(adb, serial, port);
    }
};

// A failing server says why on its output, which comes through adb's pipe and may trail what its
// sockets already showed: it is given a moment to end and have its last lines read, so that the
// reason reaches the user. A server that keeps running costs the whole moment, on failure only.
void await_last_words(ChildProcess& server, ServerLog& log) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + seconds(2);
    while (!server.try_wait() && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    auto left = duration_cast<milliseconds>(until - steady_clock::now());
    log.wait_read_out(std::max(left, milliseconds(0)));
}

}  // namespace

std::expected<Json, std::string> start_session(SessionEnvironment& env, const std::string& serial,
                                               const SessionOptions& options,
                                               std::shared_ptr<Channel> on_video,
                                               const std::string& window) {
    // 1. A running session of the same phone gives way; its entry stays until replaced.
    if (auto previous = find_session(env.state, serial)) (*previous)->stop();

    // 2. The server on the phone.
    if (auto deployed = deploy_server(env.adb, serial, env.server_file); !deployed)
        return std::unexpected(deployed.error());
    if (env.state.closing) return std::unexpected(std::string(kClosingText));

    // 3. Session id, a free port, and the tunnel to the server's socket.
    std::uint32_t scid = new_scid();
    auto port = pick_free_port();
    if (!port) return std::unexpected(port.error());
    if (auto forwarded = env.adb(serial, {"forward", fmt::format("tcp:{}", *port),
                                          fmt::format("localabstract:scrcpy_{}", scid_text(scid))});
        !forwarded)
        return std::unexpected(forwarded.error());
    Launched launched{serial, *port, env.adb, std::nullopt};

    // 4. The server, with its log watched from the start.
    auto command = env.adb_command();
    if (!command) {
        launched.release();
        return std::unexpected(command.error());
    }
    command->args = server_arguments(serial, scid, options);
    auto child = ChildProcess::start(*command);
    if (!child) {
        launched.release();
        return std::unexpected("Could not start the mirroring server: " + child.error());
    }
    launched.server = std::move(*child);
    auto log = start_server_log(launched.server->take_stdout(), launched.server->take_stderr());

    // 5. The streams and the handshake.
    ConnectTiming timing;
    timing.cancel = &env.state.closing;
    auto sockets = connect_streams(*port, *launched.server, options.audio, options.control, timing);
    if (!sockets) {
        // A server that stopped may not have had its last lines read yet.
        if (sockets.error().enrich && launched.server->try_wait())
            await_last_words(*launched.server, *log);
        launched.release();
        return std::unexpected(sockets.error().enrich ? log->enrich(sockets.error().text)
                                                      : sockets.error().text);
    }
    auto info = read_handshake(sockets->video);
    if (!info) {
        await_last_words(*launched.server, *log);
        launched.release();
        return std::unexpected(log->enrich(info.error()));
    }

    // 6. The session record and its threads; the record keeps second handles for the stop.
    auto video_handle = sockets->video.duplicate();
    std::optional<Socket> audio_handle, control_reader;
    std::string dup_error = video_handle ? "" : video_handle.error();
    if (sockets->audio && dup_error.empty()) {
        auto copy = sockets->audio->duplicate();
        if (copy)
            audio_handle = std::move(*copy);
        else
            dup_error = copy.error();
    }
    if (sockets->control && dup_error.empty()) {
        auto copy = sockets->control->duplicate();
        if (copy)
            control_reader = std::move(*copy);
        else
            dup_error = copy.error();
    }
    if (!dup_error.empty()) {
        launched.release();
        return std::unexpected(dup_error);
    }

    Session::Parts parts;
    parts.serial = serial;
    parts.window = window;
    parts.video = std::move(*video_handle);
    parts.audio = std::move(audio_handle);
    parts.control = std::move(sockets->control);
    parts.server = std::move(*launched.server);
    parts.port = *port;
    parts.remove_tunnel = [adb = env.adb, serial, port = *port] {
        remove_forward(adb, serial, port);
    };
    parts.events = &env.events;
    auto session = std::make_shared<Session>(std::move(parts));

    start_video_relay({serial, std::move(sockets->video), on_video, log, session->recorder(),
                       &env.events, window});
    if (sockets->audio)
        start_audio_thread({serial, std::move(*sockets->audio), session->muted(),
                            session->recorder(), &env.events, open_audio_output, window});
    if (control_reader) start_device_message_reader(std::move(*control_reader), env.clipboard);

    if (auto registered = register_session(env.state, session); !registered) {
        session->stop();
        return std::unexpected(registered.error());
    }
    // A page that goes away (reloaded, or its renderer gone) takes its session with it.
    on_video->when_closed([&state = env.state, weak = std::weak_ptr<Session>(session)] {
        if (auto ended = weak.lock()) end_session(state, ended);
    });

    // 7. What the page shows.
    Json result = Json::object();
    result["deviceName"] = info->device_name;
    result["codec"] = info->codec;
    result["audio"] = options.audio;
    return result;
}

}  // namespace talvio
