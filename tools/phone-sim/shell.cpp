#include "shell.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "adb_server.hpp"
#include "device_side.hpp"
#include "phone_files.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {
namespace {

// adb joins its arguments with spaces and the phone's shell splits them again. Quoting is not
// simulated: Talvio's commands need none.
std::vector<std::string> phone_words(const std::vector<std::string>& args, size_t first) {
    std::string line;
    for (size_t i = first; i < args.size(); ++i) line += (i > first ? " " : "") + args[i];
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Past adb's own shell options (-n, -T, -t, -x, -e CHAR).
size_t command_start(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-") && args[i].size() > 1) {
        i += args[i] == "-e" ? 2 : 1;
    }
    return i;
}

// Writes the text again and again until the reader is gone.
Outcome endless_answer(const std::string& text) {
    Outcome outcome;
    outcome.then = [text = text.empty() ? std::string(1, '\n') : text] {
        while (::write(STDOUT_FILENO, text.data(), text.size()) > 0) {
        }
        return 1;
    };
    return outcome;
}

}  // namespace

Outcome shell(const Invocation& invocation, Context& context) {
    if (auto down = reach_server(context, {"error: cannot connect to daemon"})) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("error: {}\n", transport.error()));
    if (!runs_services(transport->state)) return failure("error: closed\n");

    auto words = phone_words(invocation.args, command_start(invocation.args));
    if (words.empty()) return failure("adb: the phone simulator has no interactive shell\n");
    if (words == std::vector<std::string>{"ip", "route"}) {
        if (transport->phone->endless_routes) return endless_answer(transport->phone->routes);
        return answer(transport->phone->routes);
    }
    if (words[0] == "stat") return stat_size(context, *transport, words);
    if (words == std::vector<std::string>{"true"}) return {};
    if (words[0].starts_with("CLASSPATH=") && words.size() > 1 && words[1] == "app_process")
        return launch_server(context, *transport, words);
    return failure(fmt::format("/system/bin/sh: {}: inaccessible or not found\n", words[0]), 127);
}

}  // namespace talvio::phone_sim
