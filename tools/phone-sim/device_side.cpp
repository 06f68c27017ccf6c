/*
 * Turns the forward commands into JSON requests to the forwarder process and its replies into
 * adb's output. A failed exchange and a reply with an "error" field both end as "adb: error: ..."
 * text. Adding a forward goes through ask_forwarder, which is given the idle limit; removing,
 * listing and quitting ask only a running forwarder, and an empty reply there means that none
 * runs. The mirroring server is not run here but handed back in Outcome::then.
 */
#include "device_side.hpp"

#include <fmt/format.h>

#include <chrono>

#include "forwarder_client.hpp"
#include "phone_sockets.hpp"
#include "server/run_server.hpp"

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

Outcome adb_error(const std::string& text) {
    return failure(fmt::format("adb: error: {}\n", text));
}

// The answer's error text, if it has one.
std::optional<std::string> refusal(const json& answer) {
    if (answer.contains("error")) return answer.at("error").get<std::string>();
    return std::nullopt;
}

}  // namespace

Outcome add_forward(Context& context, const Transport& transport, const std::string& local,
                    const std::string& remote, bool no_rebind) {
    if (context.scenario.forward_fails) return adb_error(*context.scenario.forward_fails);
    constexpr std::string_view kAbstract = "localabstract:";
    std::string target;
    // The socket name is built from the phone's own serial, while the request carries the
    // transport's serial, which `--list` prints. For "localabstract:scrcpy_1" the name passed on
    // is "scrcpy_1"; for any other kind of remote the target stays empty.
    if (remote.starts_with(kAbstract)) {
        target = phone_socket_name(context.sim_dir, transport.phone->serial,
                                   std::string_view(remote).substr(kAbstract.size()));
    }
    json request{{"op", "add"},      {"serial", transport.serial}, {"local", local},
                 {"remote", remote}, {"target", target},           {"noRebind", no_rebind}};
    auto reply = ask_forwarder(context.sim_dir, request,
                               std::chrono::milliseconds(context.scenario.forwarder_idle_ms));
    if (!reply) return adb_error(reply.error());
    if (auto text = refusal(*reply)) return adb_error(*text);
    // adb prints the port only when it chose it.
    if (local == "tcp:0") return answer(fmt::format("{}\n", reply->at("port").get<int>()));
    return {};
}

Outcome remove_forward(Context& context, const Transport&, const std::string& local) {
    auto reply = ask_running_forwarder(context.sim_dir, json{{"op", "remove"}, {"local", local}});
    if (!reply) return adb_error(reply.error());
    // No running forwarder means no forwards, so the text is the one the forwarder itself gives
    // for an unknown listener.
    if (!*reply) return adb_error(fmt::format("listener '{}' not found", local));
    if (auto text = refusal(**reply)) return adb_error(*text);
    return {};
}

Outcome list_forwards(Context& context) {
    auto reply = ask_running_forwarder(context.sim_dir, json{{"op", "list"}});
    if (!reply) return adb_error(reply.error());
    std::string text;
    if (*reply) {
        for (const auto& f : (*reply)->at("forwards"))
            text +=
                fmt::format("{} {} {}\n", f.at("serial").get<std::string>(),
                            f.at("local").get<std::string>(), f.at("remote").get<std::string>());
    }
    // The list ends with an empty line, so without forwards the output is a single newline.
    return answer(text + "\n");
}

// The reply is dropped because kill_server calls this whether or not a forwarder runs.
void stop_forwarder(Context& context) {
    (void)ask_running_forwarder(context.sim_dir, json{{"op", "quit"}});
}

Outcome launch_server(Context& context, const Transport& transport,
                      std::span<const std::string> words) {
    // The closure below owns this setup, since it runs after invoke has returned and the Context
    // it was built from is gone.
    ServerSetup setup{context.sim_dir, *transport.phone, {words.begin(), words.end()}};
    Outcome outcome;
    outcome.then = [setup = std::move(setup)] { return run_server(setup); };
    return outcome;
}

}  // namespace talvio::phone_sim
