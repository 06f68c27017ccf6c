/*
 * Answers one `adb shell` call. shell settles whether the daemon, the phone and its state allow
 * it, then joins the arguments into one line. run_line parses that line and opens a redirect's
 * target, and run_words picks the handler by the words. The result travels back as an Outcome
 * holding text and an exit status, or a `then` callback for work still to be run. For a phone
 * without the shell protocol, that Outcome is reshaped last.
 */
#include "shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "adb_server.hpp"
#include "caller.hpp"
#include "device_side.hpp"
#include "file_commands.hpp"
#include "phone_files.hpp"
#include "shell_line.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {
namespace {

using Words = std::vector<std::string>;

// Past adb's own shell options (-n, -T, -t, -x, -e CHAR).
size_t command_start(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i < args.size() && args[i].starts_with("-") && args[i].size() > 1) {
        // -e takes a value, so `-e none -T ls` starts at index 3. A trailing -e steps one past the
        // end, which is why callers must test with >= and not ==.
        i += args[i] == "-e" ? 2 : 1;
    }
    return i;
}

// Writes the text again and again until the reader is gone.
Outcome endless_answer(const std::string& text) {
    Outcome outcome;
    // Writing an empty text returns 0, which would end the loop at once, so a newline takes its
    // place.
    outcome.then = [text = text.empty() ? std::string(1, '\n') : text] {
        while (::write(STDOUT_FILENO, text.data(), text.size()) > 0) {
        }
        return 1;
    };
    return outcome;
}

// The words must not be empty. `ip route` and `true` are matched as whole lists, so `ip route
// show` falls through to the answer for an unknown command, status 127. `output` is null when the
// line has no redirect.
Outcome run_words(Context& context, const Transport& transport, const Words& words,
                  const std::shared_ptr<UniqueFd>& output) {
    if (words == Words{"ip", "route"}) {
        if (transport.phone->endless_routes) return endless_answer(transport.phone->routes);
        return answer(transport.phone->routes);
    }
    if (words[0] == "stat") return stat_size(context, transport, words);
    if (words == Words{"true"}) return {};
    if (words[0].starts_with("CLASSPATH=") && words.size() > 1 && words[1] == "app_process")
        return launch_server(context, transport, words);
    if (words[0] == "cat") {
        if (words.size() != 1 || !output)
            return failure("adb: the phone simulator answers only cat > FILE\n");
        return copy_stdin_into(context, transport, output);
    }
    if (words[0] == "ls") return list_files(context, transport, words);
    if (words[0] == "mv") return move_file(context, transport, words);
    if (words[0] == "rm") return remove_files(context, transport, words);
    return failure(fmt::format("/system/bin/sh: {}: inaccessible or not found\n", words[0]), 127);
}

// What the phone's sh does with the line adb sent.
Outcome run_line(Context& context, const Transport& transport, const std::string& line) {
    auto parsed = parse_shell_line(line);
    if (!parsed) return failure(parsed.error() + "\n");
    // Shared ownership lets a handler keep the file open after this function returns.
    auto output = std::make_shared<UniqueFd>();
    if (parsed->output) {
        // sh creates the file before the command runs, even one that then fails.
        auto file = phone_file(context.sim_dir, transport.phone->serial, *parsed->output);
        *output = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
        if (!*output) {
            return failure(fmt::format("/system/bin/sh: can't create {}: {}\n", *parsed->output,
                                       std::strerror(errno)));
        }
    }
    if (parsed->words.empty()) return {};
    Outcome outcome = run_words(context, transport, parsed->words, *output ? output : nullptr);
    // Only finished text is moved into the file; errors and the exit status still go back to the
    // caller. An outcome with a callback has yet to run, so it is passed on as it is.
    if (*output && !outcome.then) {
        write_text(output->get(), outcome.out);
        outcome.out.clear();
    }
    return outcome;
}

// Without the shell protocol the phone's stdout and stderr come as one stream and adb cannot
// learn the exit status.
Outcome without_shell_protocol(Outcome outcome) {
    outcome.out += outcome.err;
    outcome.err.clear();
    outcome.exit_code = 0;
    if (outcome.then) {
        // Work that runs later gets the same treatment: its stderr is joined to stdout before it
        // starts, and its own status is dropped for 0.
        outcome.then = [inner = std::move(outcome.then)] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            inner();
            return 0;
        };
    }
    return outcome;
}

}  // namespace

Outcome shell(const Invocation& invocation, Context& context) {
    if (auto down = reach_server(context, {"error: cannot connect to daemon"})) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("error: {}\n", transport.error()));
    if (!runs_services(transport->state)) return failure("error: closed\n");

    // adb joins its arguments with spaces; the phone's sh splits them again.
    const auto& args = invocation.args;
    size_t first = command_start(args);
    if (first >= args.size()) return failure("adb: the phone simulator has no interactive shell\n");
    std::string line;
    // Quoting from the computer's shell is lost here: `rm "a b"` has two arguments but becomes the
    // line `rm a b`, which splits into three words.
    for (size_t i = first; i < args.size(); ++i) line += (i > first ? " " : "") + args[i];

    prepare_phone_folder(context.sim_dir, transport->phone->serial);
    Outcome outcome = run_line(context, *transport, line);
    return transport->phone->shell_v2 ? outcome : without_shell_protocol(std::move(outcome));
}

}  // namespace talvio::phone_sim
