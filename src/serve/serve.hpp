#pragma once

#include <filesystem>
#include <optional>

#include "update/update_service.hpp"

namespace talvio {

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
