/*
 * Connects the updater and the restart callback to the bridge. The updater is kept by reference
 * and must outlive the handlers, while the callback is copied into its own; the updater's blocking
 * calls go to Worker so that they do not hold up Shell.
 */
#include "shell/update_commands.hpp"

namespace talvio {

void add_update_commands(CommandRegistry& registry, UpdateService& updater,
                         std::function<void()> restart) {
    using enum RunsOn;
    using enum ArgType;
    registry.add({"updater:check", {}, Worker, [&updater](const Args&) -> CommandResult {
                      return updater.check();
                  }});
    registry.add({"updater:download_and_install",
                  {{"onEvent", Channel}},
                  Worker,
                  [&updater](const Args& a) -> CommandResult {
                      auto done = updater.download_and_install(*a.channel("onEvent"));
                      if (!done) return std::unexpected(done.error());
                      return Json(nullptr);
                  }});
    registry.add({"process:restart", {}, Shell, [restart](const Args&) -> CommandResult {
                      // Null is answered only once restart() returns.
                      restart();
                      return Json(nullptr);
                  }});
}

}  // namespace talvio
