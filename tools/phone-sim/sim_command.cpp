/*
 * Turns the arguments into one JSON request, sends it to the mirroring session of the selected
 * phone and waits for a one-line answer. The arguments are checked before a transport is chosen or
 * a socket opened, so a usage mistake is reported whatever state the phones are in. Each later
 * step returns its own error text, and an empty Outcome is returned when the answer says "ok".
 */
#include "sim_command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "net/sockets.hpp"
#include "phone_sockets.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

const char* kUsage =
    "adb: usage: adb sim clipboard TEXT | ack SEQUENCE | hid ID HEX | raw HEX "
    "(a phone simulator command)\n";

// Accepts the text only if all of it is a decimal number that fits T. For a 16-bit id "12" passes,
// while "", "12x", "0x1f", "-1" and "70000" give nullopt.
template <class T>
std::optional<T> number(const std::string& text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A number that does not parse falls through to the final nullopt, and so to the usage text. The
// hex arguments are passed on as typed, without a check here.
std::optional<json> request_for(const std::vector<std::string>& args) {
    if (args.size() == 2 && args[0] == "clipboard")
        return json{{"send", "clipboard"}, {"text", args[1]}};
    if (args.size() == 2 && args[0] == "ack") {
        if (auto sequence = number<std::uint64_t>(args[1]))
            return json{{"send", "ack"}, {"sequence", *sequence}};
    }
    if (args.size() == 3 && args[0] == "hid") {
        if (auto id = number<std::uint16_t>(args[1]))
            return json{{"send", "hid"}, {"id", *id}, {"data", args[2]}};
    }
    if (args.size() == 2 && args[0] == "raw") return json{{"send", "raw"}, {"data", args[1]}};
    return std::nullopt;
}

}  // namespace

Outcome sim_command(const Invocation& invocation, Context& context) {
    auto request = request_for(invocation.args);
    if (!request) return failure(kUsage);
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("adb: error: {}\n", transport.error()));
    // The socket is named after the phone's own serial, not the transport's, so a session is found
    // whether the phone was picked by USB or TCP. The phone pointer is set here: transports()
    // marks a transport without a phone "offline", and select_transport refuses that state.
    auto connection =
        connect_abstract(remote_socket_name(context.sim_dir, transport->phone->serial));
    if (!connection)
        return failure(
            fmt::format("adb: error: no mirroring session runs on {}\n", transport->serial));
    // The newline ends the request. dump() escapes newlines inside strings, so a clipboard text of
    // several lines still travels as one line.
    if (!write_all(connection->get(), request->dump() + "\n"))
        return failure("adb: error: the mirroring server went away\n");
    auto line = read_line(connection->get(), std::chrono::seconds(30));
    if (!line) return failure("adb: error: the mirroring server did not answer\n");
    // With exceptions turned off, malformed text becomes a discarded value, and the raw line is
    // then shown as the error.
    auto answer = json::parse(*line, nullptr, false);
    if (answer.is_discarded() || !answer.value("ok", false))
        return failure(fmt::format("adb: error: {}\n",
                                   answer.is_object() ? answer.value("error", *line) : *line));
    return {};
}

}  // namespace talvio::phone_sim
