#pragma once

#include <filesystem>
#include <optional>

#include "bridge/bridge_server.hpp"
#include "lib/app_commands.hpp"
#include "lib/app_state.hpp"
#include "shell/platform.hpp"
#include "update/update_service.hpp"

namespace talvio {

// Where the back end's events go: through the bridge's outbox, which drops what comes after the
// bridge is gone. Session threads are detached and may still report while the process ends, so
// it is kept for the life of the process.
EventSink& lasting_events(BridgeServer& bridge);

// What the page's commands reach, with the device-side server from `resources`.
AppContext page_context(AppState& state, EventSink& events, Platform& platform,
                        const std::filesystem::path& resources);

// The commands the page calls besides the updates: the back end's own, file transfers and the
// window's operations. `context` and `platform` must outlive the registry.
void add_page_commands(CommandRegistry& registry, AppContext& context, Platform& platform);

// Runs Talvio without a window: the back end and its bridge, with window operations answered by
// a headless stand-in, printing the page's address; until SIGINT, SIGTERM or SIGHUP (sessions
// stopped, recordings finished) or a restart, whose program is then in `restart_into`.
int run_serve(int argc, char** argv, UpdateService& updates,
              std::optional<std::filesystem::path>& restart_into);

// The updates of a program that cannot download them: its checks say so in words that name the
// missing update endpoint, which the page shows as updates not being set up.
class UpdatesNeedWindow : public UpdateService {
  public:
    explicit UpdatesNeedWindow(std::filesystem::path program) : program_(std::move(program)) {}

    std::expected<Json, std::string> check() override;
    std::expected<void, std::string> download_and_install(Channel& events) override;
    std::optional<std::filesystem::path> restart_program() override { return program_; }

  private:
    std::filesystem::path program_;
};

}  // namespace talvio
