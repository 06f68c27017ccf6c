// The phone simulator's stand-in for Android's `adb`: Talvio runs it through $ADB in tests and
// the demo. It answers like adb 29 with the phones that $TALVIO_SIM_DIR/scenario.json describes
// and records every call there (see scenario.hpp).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "adb_args.hpp"
#include "caller.hpp"
#include "commands.hpp"
#include "scenario.hpp"
#include "state_folder.hpp"

namespace {

using namespace talvio::phone_sim;

// A variable set to an empty string counts as unset, so an empty ANDROID_ADB_SERVER_PORT still
// leads to port 5037.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return value;
}

// Runs one command between loading and saving the state while the folder is locked. An exception
// skips save_state, so the stored state stays as it was, and main prints the message and exits
// with 1.
Outcome invoke(const std::string& dir, const std::vector<std::string>& args) {
    StateFolder folder(dir);
    // Recorded before the scenario is read and the arguments are parsed, so a call that fails at
    // either step is still in the record.
    folder.record_call(args);
    Scenario scenario = load_scenario(folder.scenario_file());
    auto parsed = parse_invocation(args);
    if (auto* usage_error = std::get_if<Outcome>(&parsed)) return *usage_error;
    const auto& invocation = std::get<Invocation>(parsed);

    // The first call in a folder finds no saved state and starts from the scenario's.
    SimState state = folder.load_state().value_or(initial_state(scenario));
    std::string port =
        invocation.server_port.value_or(env("ANDROID_ADB_SERVER_PORT").value_or("5037"));
    Context context{.scenario = scenario,
                    .state = state,
                    .sim_dir = folder.dir(),
                    .server_address = "tcp:" + port,
                    .android_serial = env("ANDROID_SERIAL"),
                    .vendor_keys = env("ADB_VENDOR_KEYS"),
                    .log_dir = env("TMPDIR").value_or("/tmp"),
                    .pid = static_cast<int>(::getpid()),
                    .uid = static_cast<int>(::getuid()),
                    .notices = {}};
    Outcome outcome = run_command(invocation, context);
    // The context refers to this same state object, so the command's changes are saved here,
    // including those of a command that failed, such as the count of failed `devices` calls.
    folder.save_state(state);
    return outcome;  // the folder unlocks here, before any long-running work
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto dir = env("TALVIO_SIM_DIR");
    if (!dir) {
        std::fputs(
            "phone-sim adb: TALVIO_SIM_DIR is not set; it names the simulator's folder "
            "(scenario.json, state.json, calls.jsonl)\n",
            stderr);
        return 1;
    }
    Outcome outcome;
    try {
        outcome = invoke(*dir, args);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "phone-sim adb: %s\n", error.what());
        return 1;
    }
    // Both texts go out before `then` runs, because `then` may last as long as the caller does.
    // Its result replaces exit_code.
    write_text(STDOUT_FILENO, outcome.out);
    write_text(STDERR_FILENO, outcome.err);
    return outcome.then ? outcome.then() : outcome.exit_code;
}
