/*
 * Simulates adb's Wi-Fi commands against the scenario and the stored state. Switching a phone to
 * TCP mode records an address as listening but connects nothing; a later connect looks that
 * address up and adds a connection, which disconnect removes without closing the listener. Connect
 * and disconnect put addresses into one host:port form first, because connections and scripted
 * verdicts are matched as exact text.
 */
#include "wireless.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <expected>

#include "adb_server.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {
namespace {

const ServerFailureStyle kServerFailure{"error: cannot connect to daemon"};

// The whole text must be a number from 1 to 65535: "5555x", an empty string and a number too big
// for int all give nullopt.
std::optional<int> parse_port(std::string_view text) {
    int port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535)
        return std::nullopt;
    return port;
}

// "host[:port]" as adb canonicalizes it, port 5555 by default; or adb's complaint.
std::expected<std::string, std::string> canonical_address(const std::string& text) {
    std::string host = text;
    int port = 5555;
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        auto parsed = parse_port(std::string_view(text).substr(colon + 1));
        if (!parsed)
            return std::unexpected(
                fmt::format("bad port number '{}' in '{}'", text.substr(colon + 1), text));
        port = *parsed;
    }
    if (host.empty()) return std::unexpected(fmt::format("no host in '{}'", text));
    return fmt::format("{}:{}", host, port);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The phone whose adbd listens on the address, if any.
const Phone* listener_at(const Context& context, const std::string& address) {
    for (const auto& phone : context.scenario.phones) {
        auto opened = context.state.listening.find(phone.serial);
        if (contains(phone.reachable, address) ||
            (opened != context.state.listening.end() && contains(opened->second, address)))
            return &phone;
    }
    return nullptr;
}

// Adding to or erasing from the list can invalidate the returned iterator, so use it before
// either.
std::vector<Connection>::iterator find_connection(Context& context, const std::string& address) {
    auto& list = context.state.connections;
    return std::find_if(list.begin(), list.end(),
                        [&](const Connection& c) { return c.address == address; });
}

// Does nothing for an address already in the list, so it keeps its transport id and uses up no new
// one. The serial stays empty when no phone listens there, as a scripted verdict allows.
void add_connection(Context& context, const std::string& address) {
    if (find_connection(context, address) != context.state.connections.end()) return;
    const Phone* phone = listener_at(context, address);
    context.state.connections.push_back(
        {address, phone ? phone->serial : "", context.state.next_transport_id++});
}

}  // namespace

// The port is checked before the server is reached, so a bad one fails the same way whether or not
// the server is up.
Outcome tcpip(const Invocation& invocation, Context& context) {
    if (invocation.args.empty()) return failure("adb: tcpip requires an argument\n");
    auto port = parse_port(invocation.args[0]);
    if (!port) return failure(fmt::format("adb: tcpip: invalid port: {}\n", invocation.args[0]));
    if (auto down = reach_server(context, kServerFailure)) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("error: {}\n", transport.error()));
    if (!runs_services(transport->state)) return failure("error: closed\n");
    const Phone& phone = *transport->phone;
    // Any value but "ok" is itself the error text to print.
    if (phone.tcpip != "ok") return failure(fmt::format("error: {}\n", phone.tcpip));
    // Without a Wi-Fi address the command still reports success, but no address is opened. Ports
    // opened earlier stay in the list beside the new one.
    if (!phone.wifi_ip.empty()) {
        auto& opened = context.state.listening[phone.serial];
        auto address = fmt::format("{}:{}", phone.wifi_ip, *port);
        if (!contains(opened, address)) opened.push_back(address);
    }
    return answer(fmt::format("restarting in TCP mode port: {}\n", *port));
}

Outcome connect(const Invocation& invocation, Context& context) {
    if (invocation.args.size() != 1) return failure("adb: usage: adb connect HOST[:PORT]\n");
    if (auto down = reach_server(context, kServerFailure)) return *down;
    auto address = canonical_address(invocation.args[0]);
    // adb reports every connect problem on stdout and still exits 0.
    if (!address) return answer(address.error() + "\n");
    // A scripted verdict wins over the real state; an empty one counts as no script. Script keys
    // need the port, since the lookup uses the canonical address.
    auto scripted = context.scenario.connect.find(*address);
    std::string verdict = scripted != context.scenario.connect.end() ? scripted->second : "";
    bool connected = find_connection(context, *address) != context.state.connections.end();
    if (verdict == "already" || (verdict.empty() && connected)) {
        // A scripted "already" may name an address not yet in the list, so it is added to make the
        // state agree with the answer.
        add_connection(context, *address);
        return answer(fmt::format("already connected to {}\n", *address));
    }
    if (verdict == "connected" || (verdict.empty() && listener_at(context, *address))) {
        add_connection(context, *address);
        return answer(fmt::format("connected to {}\n", *address));
    }
    // Any other verdict is printed as the reason itself.
    std::string reason = verdict.empty() || verdict == "refused" ? "Connection refused" : verdict;
    return answer(fmt::format("failed to connect to '{}': {}\n", *address, reason));
}

Outcome disconnect(const Invocation& invocation, Context& context) {
    if (invocation.args.size() > 1) return failure("adb: usage: adb disconnect [HOST[:PORT]]\n");
    if (auto down = reach_server(context, kServerFailure)) return *down;
    if (invocation.args.empty()) {
        context.state.connections.clear();
        return answer("disconnected everything\n");
    }
    // A malformed address is looked up as typed, so it normally ends as "no such device" rather
    // than a complaint about its form.
    auto address = canonical_address(invocation.args[0]).value_or(invocation.args[0]);
    auto found = find_connection(context, address);
    if (found == context.state.connections.end()) {
        return failure(fmt::format("error: no such device '{}'\n", address),
                       context.scenario.disconnect_unknown_exit);
    }
    context.state.connections.erase(found);
    return answer(fmt::format("disconnected {}\n", address));
}

}  // namespace talvio::phone_sim
