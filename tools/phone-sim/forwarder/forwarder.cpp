/*
 * Runs a single poll loop over a control socket and one listener per forward. A connection to a
 * listener is handed to start_relay with that forward's target; a connection to the control socket
 * carries one JSON request line and gets one JSON line back. Requests change forwards_, and the
 * next round polls the new set. The loop ends on a quit request, a poll error, the loss of the
 * simulator's folder, or after idle_limit_ without forwards or relays.
 */
#include "forwarder/forwarder.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "forwarder/protocol.hpp"
#include "forwarder/relay.hpp"
#include "net/sockets.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json error_answer(std::string text) {
    return json{{"error", std::move(text)}};
}

// The whole text after "tcp:" must be a number from 0 to 65535: "tcp:27183" gives 27183, while
// "tcp:", "tcp:80x" and "tcp:70000" give nothing. Port 0 is accepted and lets the system choose.
std::optional<int> tcp_port(const std::string& local) {
    if (!local.starts_with("tcp:")) return std::nullopt;
    int port = -1;
    auto text = std::string_view(local).substr(4);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

UniqueFd accept_now(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace

Forwarder::Forwarder(std::filesystem::path sim_dir, std::chrono::milliseconds idle_limit)
    : sim_dir_(std::move(sim_dir)), idle_limit_(idle_limit) {
    auto path = forwarder_socket(sim_dir_);
    ::unlink(path.c_str());  // left by a forwarder that was killed
    auto listener = listen_unix_path(path);
    if (!listener)
        throw std::runtime_error(
            fmt::format("cannot listen on {}: {}", path.string(), std::strerror(listener.error())));
    control_ = std::move(*listener);
    struct stat info {};
    // The inode identifies this forwarder's socket file, as the path alone would also match a
    // successor's.
    if (::stat(path.c_str(), &info) == 0) control_inode_ = info.st_ino;
}

Forwarder::~Forwarder() {
    // A newer forwarder may already own the path; only our own socket file is removed.
    auto path = forwarder_socket(sim_dir_);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_ino == control_inode_) ::unlink(path.c_str());
}

void Forwarder::run() {
    auto idle_since = Clock::now();
    while (!quit_) {
        // Built anew each round because requests add and remove forwards. The control socket is
        // entry 0, so entry i belongs to forwards_[i - 1].
        std::vector<pollfd> fds{{control_.get(), POLLIN, 0}};
        for (const auto& forward : forwards_) fds.push_back({forward.listener.get(), POLLIN, 0});
        // The timeout of one second lets the folder and idle checks below run even when nothing
        // connects.
        int ready = ::poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            // Connections first: a request below may close listeners.
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                auto client = accept_now(fds[i].fd);
                if (client) start_relay(std::move(client), forwards_[i - 1].target, relays_);
            }
            if (fds[0].revents & POLLIN) {
                auto connection = accept_now(control_.get());
                if (connection) serve_request(connection.get());
            }
        }
        if (folder_gone()) break;
        // Idle time counts only while there is neither a forward nor an open relay, so a relay
        // that outlives its removed forward keeps the process running.
        if (!forwards_.empty() || *relays_ > 0) idle_since = Clock::now();
        if (Clock::now() - idle_since >= idle_limit_) break;
    }
}

void Forwarder::serve_request(int control_fd) {
    // The loop stands still while it waits for the line, so the limit of 5 seconds keeps a silent
    // client from holding up the forwards for good.
    auto line = read_line(control_fd, std::chrono::seconds(5));
    if (!line) return;
    json answer;
    // A request that is not JSON, lacks a field or has one of the wrong type throws here and
    // becomes an error answer, so it does not end the forwarder.
    try {
        answer = handle(json::parse(*line));
    } catch (const json::exception& error) {
        answer = error_answer(fmt::format("bad forwarder request: {}", error.what()));
    }
    write_all(control_fd, answer.dump() + "\n");
}

json Forwarder::handle(const json& request) {
    auto op = request.at("op").get<std::string>();
    if (op == "add") return add(request);
    if (op == "remove") return remove(request.at("local").get<std::string>());
    if (op == "list") return list();
    if (op == "quit") {
        // The loop looks at quit_ only at its next round, so the asker still gets its answer.
        quit_ = true;
        return json::object();
    }
    return error_answer(fmt::format("unknown forwarder request '{}'", op));
}

json Forwarder::add(const json& request) {
    auto local = request.at("local").get<std::string>();
    auto port = tcp_port(local);
    if (!port)
        return error_answer(
            fmt::format("cannot bind listener: the phone simulator forwards only tcp:PORT, not "
                        "'{}'",
                        local));
    // Entries are stored under their real port, so "tcp:0" never matches one and each such request
    // opens a new listener.
    auto existing = std::find_if(forwards_.begin(), forwards_.end(),
                                 [&](const Forward& f) { return f.local == local; });
    if (existing != forwards_.end()) {
        if (request.value("noRebind", false)) return error_answer("cannot rebind existing socket");
        // The listener stays open and only its destination changes; connections accepted from now
        // on go to the new target.
        existing->serial = request.at("serial").get<std::string>();
        existing->remote = request.at("remote").get<std::string>();
        existing->target = request.at("target").get<std::string>();
        return json{{"port", *port}};
    }
    auto listener = listen_tcp_loopback(*port);
    if (!listener)
        return error_answer(
            fmt::format("cannot bind listener: {}", std::strerror(listener.error())));
    // The port is read back from the socket because a request for port 0 does not know it. If the
    // system chose 40123, the entry is stored as "tcp:40123", the name that list shows and remove
    // expects.
    int bound = local_port(listener->get());
    forwards_.push_back({request.at("serial").get<std::string>(), fmt::format("tcp:{}", bound),
                         request.at("remote").get<std::string>(),
                         request.at("target").get<std::string>(), std::move(*listener)});
    return json{{"port", bound}};
}

json Forwarder::remove(const std::string& local) {
    auto found = std::find_if(forwards_.begin(), forwards_.end(),
                              [&](const Forward& f) { return f.local == local; });
    if (found == forwards_.end())
        return error_answer(fmt::format("listener '{}' not found", local));
    forwards_.erase(found);  // closes the listener; open relays go on, as in adb
    return json::object();
}

json Forwarder::list() const {
    json forwards = json::array();
    for (const auto& f : forwards_)
        forwards.push_back({{"serial", f.serial}, {"local", f.local}, {"remote", f.remote}});
    return json{{"forwards", forwards}};
}

bool Forwarder::folder_gone() const {
    std::error_code ignored;
    // A folder that cannot be checked counts as gone too, so the process does not outlive the
    // simulator's folder.
    return !std::filesystem::is_directory(sim_dir_, ignored);
}

}  // namespace talvio::phone_sim
