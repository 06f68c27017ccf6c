#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/channel.hpp"
#include "lib/json.hpp"

namespace talvio {

// What the update commands ask of the program's self-update. Its operations block; they run on
// workers.
class UpdateService {
  public:
    virtual ~UpdateService() = default;

    // The offer as the page sees it, or null when this is the newest version.
    virtual std::expected<Json, std::string> check() = 0;
    // Downloads the offer of the last check, reporting Started/Progress/Finished as JSON messages
    // on the channel, verifies it and installs it.
    virtual std::expected<void, std::string> download_and_install(Channel& events) = 0;
    // The program a restart runs: the newly installed one after an install, else this one;
    // nothing when an installer took over (it starts the new version itself).
    virtual std::optional<std::filesystem::path> restart_program() = 0;
};

}  // namespace talvio
