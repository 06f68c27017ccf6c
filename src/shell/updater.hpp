#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/channel.hpp"
#include "lib/guarded.hpp"
#include "lib/json.hpp"
#include "update/bundle_install.hpp"
#include "update/manifest.hpp"
#include "update/update_config.hpp"

namespace talvio {

// The application's self-update: asks the release manifest for a newer version, downloads its
// package, checks the signature and installs it. Its operations block; they run on workers.
class Updater {
  public:
    // `program` is the running program's resolved path; it tells how Talvio was installed.
    Updater(UpdateConfig config, std::filesystem::path program);

    // The offer as the page sees it, or null when this is the newest version.
    std::expected<Json, std::string> check();

    // Downloads the offer of the last check, reporting Started/Progress/Finished as JSON messages
    // on the channel, verifies it and installs it.
    std::expected<void, std::string> download_and_install(Channel& events);

    // The program a restart runs: the newly installed one after an install, else this one;
    // nothing when an installer took over (it starts the new version itself).
    std::optional<std::filesystem::path> restart_program();

  private:
    // Writes the offer's package to `fd`, within the size the manifest gives (or the size limit)
    // and the download deadline.
    std::expected<void, std::string> download(const UpdateOffer& offer, int fd, Channel& events);

    UpdateConfig config_;
    std::filesystem::path program_;
    InstallPlace place_;
    Guarded<std::optional<UpdateOffer>> offer_{"update lock poisoned"};
    Guarded<std::optional<std::filesystem::path>> installed_{"update lock poisoned"};
    std::atomic<bool> installing_{false};
    std::atomic<bool> installer_started_{false};
};

}  // namespace talvio
