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
#include "update/update_service.hpp"

namespace talvio {

// The application's self-update: asks the release manifest for a newer version, downloads its
// package, checks the signature and installs it. Its operations block; they run on workers.
class Updater : public UpdateService {
  public:
    // `program` is the running program's resolved path; it tells how Talvio was installed.
    Updater(UpdateConfig config, std::filesystem::path program);

    std::expected<Json, std::string> check() override;
    std::expected<void, std::string> download_and_install(Channel& events) override;
    std::optional<std::filesystem::path> restart_program() override;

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
