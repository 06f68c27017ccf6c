/*
 * Lets another process ask for device messages through a local socket. start_remote opens the
 * listener and starts a background thread that takes one connection at a time. serve reads one
 * JSON line from it, serve_remote_request carries the request out on the shared link and
 * clipboard, and one JSON line goes back, holding either ok or an error text.
 */
#include "server/remote.hpp"

#include <fmt/format.h>

#include <cstring>
#include <thread>

#include "net/sockets.hpp"
#include "phone_sockets.hpp"
#include "server/log.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

json error_answer(std::string text) {
    return json{{"error", std::move(text)}};
}

void serve(UniqueFd connection, DeviceLink& link, PhoneClipboard& clipboard) {
    auto line = read_line(connection.get(), std::chrono::seconds(10));
    // The connection closes without an answer; the time limit keeps a silent client from holding
    // up the others for good.
    if (!line) return;
    json answer;
    try {
        // Bad JSON, a missing field and a field of the wrong type throw json::exception, so they
        // become an error answer; on the detached thread an escaping exception would end the
        // process.
        answer = serve_remote_request(json::parse(*line), link, clipboard);
    } catch (const json::exception& error) {
        answer = error_answer(fmt::format("bad request: {}", error.what()));
    }
    write_all(connection.get(), answer.dump() + "\n");
}

}  // namespace

std::expected<std::string, std::string> from_hex(std::string_view hex) {
    // An empty string passes and gives empty bytes.
    if (hex.size() % 2 != 0) return std::unexpected(fmt::format("odd hex length: '{}'", hex));
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::unexpected(fmt::format("not hex: '{}'", hex));
        // "4a" gives 4 * 16 + 10 = 74.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

json serve_remote_request(const json& request, DeviceLink& link, PhoneClipboard& clipboard) {
    // Checked first so that a clipboard request on a closed link leaves the clipboard as it was.
    // The link may still close after this, which shows in sent.
    if (!link.open()) return error_answer("the session has no open control connection");
    auto kind = request.at("send").get<std::string>();
    bool sent = false;
    if (kind == "clipboard") {
        auto text = request.at("text").get<std::string>();
        // Stored before sending, so the text is not taken back when the send fails.
        clipboard.set(text);
        sent = link.send_clipboard(text);
    } else if (kind == "ack") {
        sent = link.send_ack(request.at("sequence").get<std::uint64_t>());
    } else if (kind == "hid" || kind == "raw") {
        auto data = from_hex(request.at("data").get<std::string>());
        if (!data) return error_answer(data.error());
        sent = kind == "raw" ? link.send_raw(*data)
                             : link.send_hid_output(request.at("id").get<std::uint16_t>(), *data);
    } else {
        return error_answer(fmt::format("unknown device message '{}'", kind));
    }
    if (!sent) return error_answer("the control connection is closed");
    return json{{"ok", true}};
}

void start_remote(const std::filesystem::path& sim_dir, const std::string& phone_serial,
                  DeviceLink& link, PhoneClipboard& clipboard) {
    auto listener = listen_abstract(remote_socket_name(sim_dir, phone_serial));
    if (!listener) {
        log_warn(fmt::format("phone simulator: no device messages on request: {}",
                             std::strerror(listener.error())));
        return;
    }
    // link and clipboard are captured by reference and nothing joins the thread, so both must live
    // as long as it may run.
    std::thread([listener = std::move(*listener), &link, &clipboard] {
        for (;;) {
            auto connection = accept_within(listener.get(), std::chrono::hours(1));
            if (!connection) return;
            // An empty inner result, as opposed to an error, just starts the next wait.
            if (*connection) serve(std::move(**connection), link, clipboard);
        }
    }).detach();
}

}  // namespace talvio::phone_sim
