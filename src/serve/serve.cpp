/*
 * Runs the back end and its bridge without a window, from wiring to orderly shutdown. run_serve
 * registers the commands over shared state, opens the bridge, prints its address and blocks on a
 * promise. A signal, or the short timer a restart sets, fulfils that promise from the QuitSignals
 * thread; the waiting thread then closes the sessions and the bridge.
 */
#include "serve/serve.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "bridge/bridge_server.hpp"
#include "lib/adb.hpp"
#include "lib/app_commands.hpp"
#include "lib/app_state.hpp"
#include "serve/quit_signals.hpp"
#include "serve/startup.hpp"
#include "shell/headless_platform.hpp"
#include "shell/platform_commands.hpp"
#include "shell/update_commands.hpp"
#include "transfer/transfer_commands.hpp"

namespace talvio {

EventSink& lasting_events(BridgeServer& bridge) {
    // The shared_ptr is itself on the heap and never deleted, so its count cannot reach zero and
    // the reference outlives `bridge`.
    return **new std::shared_ptr<EventSink>(bridge.events());
}

AppContext page_context(AppState& state, EventSink& events, Platform& platform,
                        const std::filesystem::path& resources) {
    // The clipboard callback holds `platform` by reference and drops the result, so a failed copy
    // goes unreported.
    return AppContext{
        state,
        events,
        run_adb,
        adb_command,
        [&platform](const std::string& text) { (void)platform.write_clipboard_text(text); },
        resources / "scrcpy-server"};
}

void add_page_commands(CommandRegistry& registry, AppContext& context, Platform& platform) {
    add_app_commands(registry, context);
    add_transfer_commands(registry, context);
    add_platform_commands(registry, platform);
}

namespace {

constexpr char kNoUpdates[] =
    "This program has no update endpoint: Talvio updates itself from its window build (talvio).";

}  // namespace

std::expected<Json, std::string> UpdatesNeedWindow::check() {
    return std::unexpected(kNoUpdates);
}

std::expected<void, std::string> UpdatesNeedWindow::download_and_install(Channel&) {
    return std::unexpected(kNoUpdates);
}

int run_serve(int argc, char** argv, UpdateService& updates,
              std::optional<std::filesystem::path>& restart_into) {
    std::promise<void> quit_asked;
    std::once_flag quit_once;
    // Setting a promise twice throws, so the flag lets one call through. Promise and flag are
    // declared first to outlive the thread that the QuitSignals destructor joins.
    QuitSignals quit_signals([&] { std::call_once(quit_once, [&] { quit_asked.set_value(); }); });

    // The window's operations, recorded when TALVIO_SHELL_LOG names a file.
    const char* shell_log = std::getenv("TALVIO_SHELL_LOG");
    HeadlessPlatform platform(shell_log ? shell_log : "");

    AppState state;
    CommandRegistry registry;
    BridgeServer bridge(registry);
    EventSink& events = lasting_events(bridge);
    AppContext context = page_context(state, events, platform, resource_dir(argc, argv));
    add_page_commands(registry, context, platform);
    add_update_commands(registry, updates, [&] {
        restart_into = updates.restart_program();
        // Let the answer reach the page first.
        quit_signals.quit_after(std::chrono::milliseconds(200));
    });

    if (auto checked = check_page_files(); !checked) {
        std::fprintf(stderr, "failed to build the application context: %s\n",
                     checked.error().c_str());
        return 101;
    }
    // The permissions are computed from the registry, so the commands are added before this, and
    // they are in place before the bridge starts taking requests.
    bridge.allow(page_permissions(registry));
    if (!bridge.start()) fatal("error while running the application: cannot listen on 127.0.0.1");
    std::printf("%s\n", bridge.page_url().c_str());
    // Output to a pipe is usually held back until the buffer fills; without the flush, a program
    // waiting for the address could wait until exit.
    std::fflush(stdout);

    quit_asked.get_future().wait();
    // Sessions close first, while the bridge can still carry the events they emit as they end.
    close_sessions(state);
    bridge.close();
    if (!bridge.wait_for_workers(3000)) {
        // A command still waits for adb; nothing of the session is left, so do not wait longer.
        std::fflush(stdout);
        // Returning would destroy `state`, `registry` and `context` under the command still using
        // them; _Exit runs no destructors.
        std::_Exit(0);
    }
    return 0;
}

}  // namespace talvio
