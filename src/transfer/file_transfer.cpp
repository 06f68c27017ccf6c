/*
 * Sends one file to a phone through adb in one of two ways behind the same interface. PhoneCopy
 * streams the bytes into a cat running on the phone and renames the result at the end; ApkInstall
 * collects them in a local file and runs adb install on it at the end. The start functions do the
 * checks and open the destination, so a returned object is ready for take(). After that come
 * take() calls in file order and then finish(), or end_cancelled() to give up. Each way out
 * removes the temporary file.
 */
#include "transfer/file_transfer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "lib/output_folders.hpp"
#include "lib/text.hpp"
#include "transfer/transfer_names.hpp"

namespace talvio {

namespace {

// Names are appended directly, so the slash at the end is needed.
constexpr const char* kDownload = "/sdcard/Download/";

// An install copies the APK to the phone and has the package manager check it: minutes for a
// large game over a slow link.
constexpr RunLimits kInstallLimits{std::chrono::minutes(10), 1024 * 1024};
// What adb prints while it takes a file is a line or two; more would be a fault.
constexpr RunLimits kCopyLimits{std::chrono::milliseconds::max(), 64 * 1024};

// Gives 16 hex digits, padded with zeros (255 becomes 00000000000000ff), so that transfers running
// side by side get different temporary names.
std::string random_hex() {
    std::random_device source;
    std::uniform_int_distribution<std::uint64_t> any;
    return fmt::format("{:016x}", any(source));
}

// What adb or the phone said about a failed run, as it said it.
std::string what_adb_said(const ProcessOutput& output, std::string_view what) {
    std::string said = adb_said(output);
    if (said.empty()) said = fmt::format("adb {} ended with exit code {}.", what, output.exit_code);
    return said;
}

// Builds on the base command's own arguments. The phone is chosen with -s, which adb expects
// before the subcommand, so args go last.
std::expected<ProcessSpec, std::string> adb_on(const TransferAdb& adb, const std::string& serial,
                                               std::vector<std::string> args) {
    auto command = adb.command();
    if (!command) return std::unexpected(command.error());
    command->args.insert(command->args.end(), {"-s", serial});
    command->args.insert(command->args.end(), args.begin(), args.end());
    return command;
}

// The part file on the phone exists from the start of the run until finish() renames it or
// remove_part() deletes it. run_ is the adb process whose input becomes that file.
class PhoneCopy : public FileTransfer {
  public:
    PhoneCopy(TransferAdb adb, std::string serial, std::string name, std::string part,
              std::unique_ptr<FedRun> run)
        : adb_(std::move(adb)),
          serial_(std::move(serial)),
          name_(std::move(name)),
          part_(std::move(part)),
          run_(std::move(run)) {}

    std::expected<void, std::string> take(std::span<const std::uint8_t> bytes) override {
        // A refused write means the run takes no more input. Unless that came from cancel(),
        // finishing the run here yields adb's own reason for the message, and failed() deletes the
        // part file.
        if (run_->write(bytes)) return {};
        if (stopped_) return std::unexpected("Cancelled.");  // end_cancelled() cleans up
        return std::unexpected(failed(run_->finish()));
    }

    std::expected<std::string, std::string> finish() override {
        // The copy must have ended well before the rename, or a cut-off file would appear under
        // the real name.
        ProcessOutput copied = run_->finish();
        if (!copied.succeeded()) return std::unexpected(failed(copied));

        // With -a the listing includes hidden files, so a name starting with a dot is also seen as
        // taken. If photo.jpg is there already, free_name() picks "photo (1).jpg".
        auto listed = adb_.run(serial_, {"shell", "ls -1a " + sh_quote(kDownload)});
        if (!listed) return std::unexpected(removed(listed.error()));
        std::set<std::string> taken;
        for (auto line : split_lines(*listed)) taken.emplace(line);
        std::string saved = free_name(name_, taken);
        // Both paths lie in the same folder, so this is a rename and no bytes are copied again.
        auto moved = adb_.run(serial_, {"shell", fmt::format("mv {} {}", sh_quote(part_),
                                                             sh_quote(kDownload + saved))});
        if (!moved) return std::unexpected(removed(moved.error()));
        return fmt::format("Saved {} to Download on the phone.", saved);
    }

    void cancel() override {
        // Set before the run is stopped, so that a take() woken by the stop sees it and leaves the
        // cleanup to end_cancelled().
        stopped_ = true;
        run_->stop();
    }

    void end_cancelled() override {
        // The run is ended before the part file is deleted, so cat is no longer writing to it. Its
        // output does not matter. This also runs without a cancel() before it, when the caller
        // refuses a piece.
        run_->finish();
        remove_part();
    }

  private:
    std::string failed(const ProcessOutput& output) {
        // adb ends a shell without a word when the phone goes away during it.
        std::string why = output.succeeded() && adb_said(output).empty()
                              ? "the phone stopped taking it before its end. Is it still connected?"
                              : what_adb_said(output, "shell");
        return removed(fmt::format("Could not copy {} to the phone: {}", name_, why));
    }

    // Passes the reason through, so an error path can clean up and return in one expression.
    std::string removed(std::string why) {
        remove_part();
        return why;
    }

    // The phone may be gone by now; then there is nothing to do about it.
    void remove_part() { (void)adb_.run(serial_, {"shell", "rm -f " + sh_quote(part_)}); }

    TransferAdb adb_;
    std::string serial_;
    std::string name_;
    std::string part_;
    std::unique_ptr<FedRun> run_;
    // Atomic because cancel() sets it on one thread while take() reads it on another.
    std::atomic<bool> stopped_ = false;
};

// Owns both the open file and its path. Nothing reaches the phone before finish().
class ApkInstall : public FileTransfer {
  public:
    ApkInstall(TransferAdb adb, std::string serial, std::string name, std::filesystem::path staged,
               std::FILE* file)
        : adb_(std::move(adb)),
          serial_(std::move(serial)),
          name_(std::move(name)),
          staged_(std::move(staged)),
          file_(file) {}

    // Covers a transfer dropped without finish() or end_cancelled(); after either of them there is
    // nothing left to do.
    ~ApkInstall() override { discard(); }

    std::expected<void, std::string> take(std::span<const std::uint8_t> bytes) override {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size()) return {};
        // Read before discard(), whose own calls may change errno.
        std::string why = std::strerror(errno);
        discard();
        return std::unexpected(
            fmt::format("Could not keep {} on this computer to install it: {}", name_, why));
    }

    std::expected<std::string, std::string> finish() override {
        // Closing writes out what is still buffered, so a full disk may show up only here. It also
        // has to happen before adb reads the file. The exchange keeps discard() from closing it a
        // second time.
        bool written = std::fclose(std::exchange(file_, nullptr)) == 0;
        if (!written) {
            std::string why = std::strerror(errno);
            discard();
            return std::unexpected(
                fmt::format("Could not keep {} on this computer to install it: {}", name_, why));
        }
        // With -r an app that is already installed is replaced and keeps its data.
        std::vector<std::string> args{"install", "-r", staged_.string()};
        auto command = adb_on(adb_, serial_, args);
        if (!command) {
            discard();
            return std::unexpected(command.error());
        }
        auto ran = run_to_end(*command, kInstallLimits);
        // The staged file goes as soon as adb is done with it, before the outcome is looked at, so
        // no return below can leave it behind.
        discard();
        if (!ran) return std::unexpected("Could not run adb: " + ran.error());
        if (ran->ended != RunEnd::exited)
            return std::unexpected(*adb_failure(args, *ran, kInstallLimits));
        // Older adb reports a refused package on standard output and still exits with 0.
        bool refused = ran->out.find("Failure") != std::string::npos;
        if (!ran->succeeded() || refused) return std::unexpected(what_adb_said(*ran, "install"));
        return fmt::format("Installed {}.", name_);
    }

    // take() only writes to a local file, so there is no long wait to break off.
    void cancel() override {}

    void end_cancelled() override { discard(); }

  private:
    // May run repeatedly: file_ is null once closed, and removing a missing file is no error. The
    // error_code form does not throw, which matters in the destructor.
    void discard() {
        if (file_) std::fclose(std::exchange(file_, nullptr));
        std::error_code ignored;
        std::filesystem::remove(staged_, ignored);
    }

    TransferAdb adb_;
    std::string serial_;
    std::string name_;
    std::filesystem::path staged_;
    std::FILE* file_;
};

}  // namespace

std::expected<std::unique_ptr<FileTransfer>, std::string> start_phone_copy(
    const TransferAdb& adb, const std::string& serial, const std::string& name) {
    auto features = adb.run(serial, {"features"});
    if (!features) return std::unexpected(features.error());
    bool streams = false;
    for (auto line : split_lines(*features)) streams = streams || trim(line) == "shell_v2";
    // Without adb's shell protocol the phone's shell neither passes bytes through unchanged nor
    // tells how the copy ended.
    if (!streams)
        return std::unexpected(
            "This phone cannot take files from Talvio: it needs Android 7 or newer.");

    // The name comes out like /sdcard/Download/.talvio-00000000000000ff.part. The leading dot
    // hides it while it is incomplete.
    std::string part = fmt::format("{}.talvio-{}.part", kDownload, random_hex());
    auto command = adb_on(adb, serial, {"shell", "cat > " + sh_quote(part)});
    if (!command) return std::unexpected(command.error());
    auto run = FedRun::start(*command, kCopyLimits);
    if (!run) return std::unexpected("Could not run adb: " + run.error());
    return std::make_unique<PhoneCopy>(adb, serial, name, std::move(part), std::move(*run));
}

std::expected<std::unique_ptr<FileTransfer>, std::string> start_apk_install(
    const TransferAdb& adb, const std::string& serial, const std::string& name,
    const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    if (error)
        return std::unexpected(fmt::format("Could not make the folder {} to keep {} in: {}",
                                           path_text(folder), name, error.message()));
    // adb installs only files whose names end in .apk.
    auto staged = folder / (random_hex() + ".apk");
#ifdef _WIN32
    // The wide name: the narrow one goes through the ANSI code page, which may not hold it.
    std::FILE* file = ::_wfopen(staged.c_str(), L"wbx");
#else
    // The x makes opening fail if the file exists, so nothing is overwritten. The e closes it in
    // child processes, so a started adb does not inherit it.
    std::FILE* file = std::fopen(staged.c_str(), "wbxe");
#endif
    if (!file)
        return std::unexpected(fmt::format("Could not keep {} on this computer to install it: {}",
                                           name, std::strerror(errno)));
    return std::make_unique<ApkInstall>(adb, serial, name, std::move(staged), file);
}

}  // namespace talvio
