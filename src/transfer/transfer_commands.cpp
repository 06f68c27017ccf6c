/*
 * Provides the commands that begin a file transfer, feed it in pieces, finish it and cancel it.
 * begin() checks the request, starts a FileTransfer and puts it in a shared table under an id,
 * which the later calls name. take_piece() insists on bytes in order and within the announced
 * size. Calls may overlap on different threads: the table's mutex guards only the lookup, while
 * each entry's own mutex covers the slow work, so one transfer does not hold up another. The over
 * flag makes sure a transfer is ended once.
 */
#include "transfer/transfer_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "lib/bytes.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/transfer_names.hpp"

namespace talvio {

namespace {

constexpr const char* kEnded = "This file transfer has ended.";

// Held by shared_ptr, so a call still working on an entry keeps it alive after it has left the
// table. mutex guards received and over; cancelled is atomic because cancel() sets it without the
// lock.
struct Entry {
    std::mutex mutex;  // one piece at a time, and no cleanup while a piece is on its way
    std::unique_ptr<FileTransfer> transfer;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    bool over = false;                    // finished, failed or cleaned up
    std::atomic<bool> cancelled = false;  // set before the piece on its way is woken
};

// The transfers under way, by the id the page names them with.
class TransferTable {
  public:
    // Ids are 32 bits wide because the head of a piece has four bytes for them.
    std::uint32_t add(std::shared_ptr<Entry> entry) {
        std::lock_guard lock(mutex_);
        std::uint32_t id = next_++;
        entries_.emplace(id, std::move(entry));
        return id;
    }
    std::shared_ptr<Entry> find(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        return found == entries_.end() ? nullptr : found->second;
    }
    // Takes the entry out and hands it over in one step, so of two calls trying to end the same
    // transfer only one receives it.
    std::shared_ptr<Entry> remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(id);
        if (found == entries_.end()) return nullptr;
        auto entry = std::move(found->second);
        entries_.erase(found);
        return entry;
    }

  private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::uint32_t next_ = 1;
};

void cancel(TransferTable& table, std::uint64_t id) {
    // Out of the table first, so no further piece can find the transfer. An id that is unknown or
    // already ended is ignored.
    auto entry = table.remove(id);
    if (!entry) return;
    entry->cancelled = true;
    // Must come before the lock: a blocked piece holds the mutex, and this call is what makes it
    // return.
    entry->transfer->cancel();
    std::lock_guard lock(entry->mutex);
    // The piece may have failed by itself meanwhile, and has then cleaned up already.
    if (entry->over) return;
    entry->over = true;
    entry->transfer->end_cancelled();
}

CommandResult begin(const std::shared_ptr<TransferTable>& table, AppContext& app,
                    const Args& args) {
    const Json& file = args.object("file");
    // A key given twice is refused, rather than one of its two values being picked silently.
    if (const auto& repeated = args.duplicates("file"); !repeated.empty())
        return std::unexpected(
            fmt::format("The file is described with \"{}\" twice.", repeated.front()));
    auto name = file.find("name");
    auto size = file.find("size");
    if (name == file.end() || !name->is_string())
        return std::unexpected("The file to send needs a \"name\" that is a string.");
    // Refuses negative numbers and fractions. Zero passes; such a transfer can be finished without
    // a piece.
    if (size == file.end() || !size->is_number_unsigned())
        return std::unexpected("The file to send needs a \"size\" that is a whole number.");
    auto checked = check_file_name(name->get_ref<const std::string&>());
    if (!checked) return std::unexpected(checked.error());

    const std::string& serial = args.string("serial");
    TransferAdb adb{app.adb, app.adb_command};
    bool install = is_apk(*checked);
    auto started = install ? start_apk_install(adb, serial, *checked, apk_staging_folder())
                           : start_phone_copy(adb, serial, *checked);
    if (!started) return std::unexpected(started.error());

    auto entry = std::make_shared<Entry>();
    entry->transfer = std::move(*started);
    entry->name = *checked;
    entry->size = size->get<std::uint64_t>();
    std::uint32_t id = table->add(entry);
    // A page that goes away mid-file leaves nothing half-done on the phone.
    args.channel("owner")->when_closed([weak = std::weak_ptr<TransferTable>(table), id] {
        // The weak pointer keeps the callback from holding the table alive. After a normal finish
        // the id is gone from the table and this does nothing.
        if (auto alive = weak.lock()) cancel(*alive, id);
    });
    return Json{
        {"transfer", id}, {"kind", install ? "install" : "copy"}, {"chunkSize", kFileChunkSize}};
}

// The body of a piece: u32 transfer id, u64 offset of the bytes in the file, the bytes.
CommandResult take_piece(TransferTable& table, const Args& args) {
    if (!args.body()) return std::unexpected("A piece of a file comes as a binary call.");
    std::span<const std::uint8_t> body(*args.body());
    if (body.size() < 12) return std::unexpected("A piece of a file needs its 12-byte head.");
    // Both numbers are big-endian. Transfer 7 at offset 1048576 starts with 00 00 00 07, then 00
    // 00 00 00 00 10 00 00.
    std::uint64_t id = read_be(body.subspan(0, 4));
    std::uint64_t offset = read_be(body.subspan(4, 8));
    auto bytes = body.subspan(12);
    if (bytes.size() > kFileChunkSize)
        return std::unexpected(
            fmt::format("A piece of a file may hold at most {} bytes.", kFileChunkSize));

    auto entry = table.find(id);
    if (!entry) return std::unexpected(kEnded);
    std::lock_guard lock(entry->mutex);
    if (entry->over) return std::unexpected(kEnded);
    // Ends the transfer in the table but does not clean up: callers do that first, except after a
    // failed take(), which has done it itself.
    auto fail = [&](std::string why) -> CommandResult {
        entry->over = true;
        table.remove(id);
        return std::unexpected(std::move(why));
    };
    // The offset must equal the bytes received so far, so a gap, a repeated piece and a swapped
    // one are all caught here.
    if (offset != entry->received) {
        entry->transfer->end_cancelled();
        return fail(fmt::format("The bytes of {} arrived out of order (at {}, expected {}).",
                                entry->name, offset, entry->received));
    }
    // received never exceeds size, so the subtraction cannot wrap, whereas a sum could. With a
    // size of 2500000 and 2097152 received, up to 402848 more bytes fit.
    if (bytes.size() > entry->size - entry->received) {
        entry->transfer->end_cancelled();
        return fail(
            fmt::format("More bytes of {} arrived than its size of {}.", entry->name, entry->size));
    }
    auto taken = entry->transfer->take(bytes);
    // over stays false here on purpose: cancel() is waiting for this lock and calls
    // end_cancelled() only if it is still unset.
    if (!taken && entry->cancelled) return std::unexpected("Cancelled.");  // cancel() cleans up
    if (!taken) return fail(taken.error());
    entry->received += bytes.size();
    return Json{{"received", entry->received}};
}

CommandResult finish(TransferTable& table, std::uint64_t id) {
    // Once removed, the transfer can no longer be cancelled, so an install that has begun runs to
    // its end. The lock below waits for a piece still on its way.
    auto entry = table.remove(id);
    if (!entry) return std::unexpected(kEnded);
    std::lock_guard lock(entry->mutex);
    if (entry->over) return std::unexpected(kEnded);
    entry->over = true;
    // Checked before the transfer's own finish(), so a short file is neither renamed into place
    // nor installed.
    if (entry->received != entry->size) {
        entry->transfer->end_cancelled();
        return std::unexpected(fmt::format("Only {} of the {} bytes of {} arrived.",
                                           entry->received, entry->size, entry->name));
    }
    auto done = entry->transfer->finish();
    if (!done) return std::unexpected(done.error());
    return Json(*done);
}

}  // namespace

std::filesystem::path apk_staging_folder() {
    namespace fs = std::filesystem;
    // A relative XDG_CACHE_HOME is ignored, as is an empty HOME. With HOME set to /home/u the
    // folder is /home/u/.cache/talvio/apk.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && fs::path(cache).is_absolute()) return fs::path(cache) / "talvio" / "apk";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".cache" / "talvio" / "apk";
    return fs::temp_directory_path() / "talvio-apk";
}

void add_transfer_commands(CommandRegistry& registry, AppContext& app) {
    using enum RunsOn;
    using enum ArgType;
    // The four commands share this table and keep it alive. app is captured by reference and must
    // outlive them.
    auto table = std::make_shared<TransferTable>();
    registry.add({"begin_file_transfer",
                  {{"serial", String}, {"file", Object}, {"owner", Channel}},
                  Worker,
                  [table, &app](const Args& a) { return begin(table, app, a); }});
    // Declares no arguments because id, offset and bytes all travel in the binary body.
    registry.add(
        {"send_file_chunk", {}, Worker, [table](const Args& a) { return take_piece(*table, a); }});
    registry.add({"finish_file_transfer", {{"transfer", Integer}}, Worker, [table](const Args& a) {
                      return finish(*table, a.integer("transfer"));
                  }});
    registry.add({"cancel_file_transfer",
                  {{"transfer", Integer}},
                  Worker,
                  [table](const Args& a) -> CommandResult {
                      cancel(*table, a.integer("transfer"));
                      return Json(nullptr);
                  }});
}

}  // namespace talvio
