#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "lib/adb.hpp"

namespace talvio {

// The bytes of one file on their way to a phone: copied into its Download folder, or staged on
// this computer and installed. Bytes come in order; cancel() may run on another thread while
// take() blocks, and makes it return.
class FileTransfer {
  public:
    virtual ~FileTransfer() = default;
    // Passes on the next bytes of the file; after a failure the transfer has cleaned up.
    virtual std::expected<void, std::string> take(std::span<const std::uint8_t> bytes) = 0;
    // After the last byte: the text that tells the user it is done, or why it failed.
    virtual std::expected<std::string, std::string> finish() = 0;
    // Wakes a blocked take(); the cleanup follows in end_cancelled().
    virtual void cancel() = 0;
    // Removes whatever the transfer left, once no take() runs any more.
    virtual void end_cancelled() = 0;
};

// How a transfer reaches adb: quick commands through the runner, the long ones as processes.
struct TransferAdb {
    AdbRunner run;
    std::function<std::expected<ProcessSpec, std::string>()> command;
};

// Starts copying a file of that name into the phone's Download folder. It is written under a
// hidden name first and renamed to a free name at the end, so nothing half-done keeps the name.
std::expected<std::unique_ptr<FileTransfer>, std::string> start_phone_copy(
    const TransferAdb& adb, const std::string& serial, const std::string& name);

// Starts staging an APK in `folder` on this computer, to install it on the phone at the end.
std::expected<std::unique_ptr<FileTransfer>, std::string> start_apk_install(
    const TransferAdb& adb, const std::string& serial, const std::string& name,
    const std::filesystem::path& folder);

}  // namespace talvio
