#pragma once

// The simulated phone's clipboard, kept in $TALVIO_SIM_DIR/phone-<serial>/clipboard.txt so tests
// can read what the computer put there.

#include <filesystem>
#include <mutex>
#include <string>

namespace talvio::phone_sim {

class PhoneClipboard {
  public:
    explicit PhoneClipboard(std::filesystem::path file) : file_(std::move(file)) {}

    std::string get() const;
    void set(const std::string& text);

  private:
    mutable std::mutex mutex_;
    std::filesystem::path file_;
};

}  // namespace talvio::phone_sim
