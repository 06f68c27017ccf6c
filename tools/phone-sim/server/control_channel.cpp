/*
 * Runs the reading side of one control connection. run_control takes a message, appends it to the
 * log with record, then hands it to apply, which turns it into calls on the screen, the display,
 * the clipboard or the link. An unknown type or an oversized text ends the loop, because the start
 * of the next message can no longer be found.
 */
#include "server/control_channel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/sockets.hpp"
#include "server/control_messages.hpp"
#include "server/log.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

constexpr int kKeycodeBack = 4;

void record(const std::filesystem::path& file, const json& message) {
    // Indent -1 keeps the JSON on one line, and replace swaps invalid UTF-8 for U+FFFD where the
    // default handler would throw.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Without a log file the message is still applied.
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

void apply(const json& m, Display& display, DeviceLink& link, PhoneClipboard& clipboard) {
    auto type = m.at("type").get<std::string>();
    Screen& screen = display.screen();
    auto number = [&](const char* key) { return m.at(key).get<int>(); };
    if (type == "key") {
        screen.key(number("action"), number("keycode"), m.at("metaState").get<int>());
    } else if (type == "text") {
        screen.text(m.at("text").get<std::string>());
    } else if (type == "touch") {
        if (auto at =
                display.to_screen(number("x"), number("y"), number("width"), number("height")))
            screen.touch(number("action"), at->first, at->second);
    } else if (type == "scroll") {
        if (auto at =
                display.to_screen(number("x"), number("y"), number("width"), number("height")))
            screen.scroll(at->first, at->second, m.at("hscroll").get<float>(),
                          m.at("vscroll").get<float>());
    } else if (type == "backOrScreenOn") {
        // With the screen off, action 0 turns it on and other actions are ignored; with it on, the
        // action is passed on as a back key.
        if (!screen.powered()) {
            if (number("action") == 0) screen.display_power(true);
        } else {
            screen.key(number("action"), kKeycodeBack, 0);
        }
    } else if (type == "getClipboard") {
        link.send_clipboard(clipboard.get());
    } else if (type == "setClipboard") {
        auto text = m.at("text").get<std::string>();
        clipboard.set(text);
        // Paste goes through the same screen call as a text message.
        if (m.at("paste").get<bool>()) screen.text(text);
        if (auto sequence = m.at("sequence").get<std::uint64_t>(); sequence != 0)
            link.send_ack(sequence);
    } else if (type == "setDisplayPower") {
        screen.display_power(m.at("on").get<bool>());
    } else if (type == "rotateDevice") {
        screen.rotate();
        // The wake ends a pending Display::wait, so the turned screen need not wait for the next
        // tick.
        display.wake();
    } else if (type == "resetVideo") {
        display.request_reset();
    }
    // expandNotifications, expandSettings, collapsePanels: nothing on the simulated screen.
}

}  // namespace

void run_control(int fd, const std::filesystem::path& control_log, Display& display,
                 DeviceLink& link, PhoneClipboard& clipboard) {
    for (;;) {
        auto read = read_control_message(fd);
        if (read.kind == ControlRead::Kind::ended) return;
        if (read.kind != ControlRead::Kind::message) {
            log_error(read.kind == ControlRead::Kind::unknown_type
                          ? fmt::format("Unknown control message type: {}", read.type)
                          : std::string("Control message text too long"));
            // Closed before the shutdown, so that other threads' sends fail on the link's own
            // check instead of reaching a socket that is going down.
            link.close();
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        record(control_log, read.message);
        apply(read.message, display, link, clipboard);
    }
}

}  // namespace talvio::phone_sim
