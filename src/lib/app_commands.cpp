#include "lib/app_commands.hpp"

#include <chrono>

#include "lib/output_folders.hpp"

namespace talvio {

namespace {

CommandResult folder_result(const std::expected<std::filesystem::path, std::string>& folder) {
    if (!folder) return std::unexpected(folder.error());
    return Json(path_text(*folder));
}

CommandResult save_screenshot_command(const Args& args) {
    if (!args.body()) return std::unexpected("expected raw PNG bytes");
    auto path = save_screenshot(*args.body(), std::chrono::system_clock::now());
    if (!path) return std::unexpected(path.error());
    return Json(path_text(*path));
}

}  // namespace

void add_app_commands(CommandRegistry& registry, AppContext& app) {
    (void)app;
    using enum RunsOn;
    registry.add({"save_screenshot", {}, Worker, save_screenshot_command});
    registry.add({"screenshot_dir", {}, Worker, [](const Args&) {
                      return folder_result(screenshot_folder());
                  }});
    registry.add({"recording_dir", {}, Worker, [](const Args&) {
                      return folder_result(recording_folder());
                  }});
}

}  // namespace talvio
