// Files sent to a phone through the commands the page calls, against the phone simulator: copies
// into Download, installs, and every way one can end early, each leaving nothing half-done.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/adb.hpp"
#include "lib/adb_locator.hpp"
#include "lib/app_commands.hpp"
#include "lib/text.hpp"
#include "temp_home.hpp"
#include "transfer/transfer_commands.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills the event sink that the context asks for. These tests read results from the commands'
// answers, so events are dropped.
struct NoEvents : EventSink {
    void emit(std::string_view, const Json&) override {}
};

// The page's side of a transfer's owner channel: it can be made to go away.
struct PageChannel : Channel {
    std::mutex mutex;
    std::vector<std::function<void()>> when_gone;
    std::expected<void, std::string> send(std::span<const std::uint8_t>) override { return {}; }
    void when_closed(std::function<void()> gone) override {
        std::lock_guard lock(mutex);
        when_gone.push_back(std::move(gone));
    }
    // Takes the callbacks out under the lock and runs them after releasing it. The mutex is not
    // recursive, so a callback that came back to when_closed() would otherwise deadlock. The swap
    // also means that none runs twice.
    void go_away() {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex);
            waiting.swap(when_gone);
        }
        for (auto& gone : waiting) gone();
    }
};

// The i / 253 term keeps the bytes from repeating every 256, so a piece that is lost or swapped
// shows in the comparison. With seed 1, byte 256 is 256 + 1 = 257, cut to 1, where a plain count
// would be back at 0.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * seed + i / 253);
    return bytes;
}

// Builds the body of a chunk: the transfer in 4 bytes, the offset in 8, both with the highest byte
// first, then the data. Transfer 1 at offset 258 starts with 00 00 00 01 and then 00 00 00 00 00
// 00 01 02. Bits of the transfer number above the lowest 32 are dropped.
std::vector<std::uint8_t> piece(std::uint64_t transfer, std::uint64_t offset,
                                std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> body;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back((transfer >> shift) & 0xff);
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back((offset >> shift) & 0xff);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return body;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A minimal package the simulator installs: a zip that holds an AndroidManifest.xml entry.
std::vector<std::uint8_t> tiny_apk() {
    std::string name = "AndroidManifest.xml";
    // A zip's local file header is 30 bytes: the 4-byte signature, 22 bytes left zero here, then
    // the lengths of the name and of the extra field, 2 bytes each with the low byte first. The
    // name has 19 characters, so one byte holds its length and the whole package is 30 + 19 = 49
    // bytes.
    std::string zip = std::string("PK\x03\x04", 4) + std::string(22, '\0') + char(name.size()) +
                      std::string(3, '\0') + name;
    return {zip.begin(), zip.end()};
}

// Calls the transfer commands by name through the registry, and then looks at the phone's storage
// directly, as the simulator keeps it in a folder under dir_.
class TransferOnSimulator : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("ADB", TALVIO_SIM_ADB, 1);
        ASSERT_EQ(locate_adb(), fs::path(TALVIO_SIM_ADB));
    }

    void SetUp() override {
        dir_ = home_.path() / "sim";
        fs::create_directories(dir_);
        ::setenv("TALVIO_SIM_DIR", dir_.c_str(), 1);
        ::unsetenv("XDG_CACHE_HOME");
        add_transfer_commands(registry_, context_);
    }
    void TearDown() override { (void)run_adb(std::nullopt, {"kill-server"}); }

    // Rewrites the whole scenario, so phones from an earlier call are gone unless they are listed
    // again.
    void phones(std::vector<Json> list) {
        Json scenario;
        for (Json& phone : list) {
            if (!phone.contains("model")) phone["model"] = "Sim Phone";
            scenario["phones"].push_back(phone);
        }
        std::ofstream(dir_ / "scenario.json") << scenario.dump();
    }
    // Keys in `extra` are added to the phone's entry and win over those already there.
    void phone(const Json& extra = Json::object()) {
        Json one = {{"serial", "SIM1"}};
        one.update(extra);
        phones({one});
    }

    // A command runs in two steps: prepare() takes the arguments and body, and run() does the
    // work. An error from either comes back in the same form, so tests need not tell them apart.
    // Whatever channel number is asked for, the answer is page_.
    CommandResult call(const std::string& name, const Json& args,
                       std::optional<Bytes> body = std::nullopt) {
        auto prepared =
            registry_.prepare(name, args, std::move(body), [this](std::uint32_t) { return page_; });
        if (!prepared) return std::unexpected(prepared.error());
        return prepared->run();
    }
    CommandResult begin(const std::string& name, std::uint64_t size,
                        const std::string& serial = "SIM1") {
        return call("begin_file_transfer", {{"serial", serial},
                                            {"file", {{"name", name}, {"size", size}}},
                                            {"owner", Json::object({{"channel", 1u}})}});
    }
    CommandResult send(std::uint64_t transfer, std::uint64_t offset,
                       std::span<const std::uint8_t> bytes) {
        return call("send_file_chunk", Json::object(), piece(transfer, offset, bytes));
    }
    // Sends the bytes in the pieces the page uses; the first failure, or the last answer.
    CommandResult send_all(std::uint64_t transfer, std::span<const std::uint8_t> bytes) {
        // Starts as a success, so an empty file sends no piece and still reports one. A size of 2
        // * kFileChunkSize + 12345 goes out as two full pieces and one of 12345 bytes, and a
        // failed piece stops the loop.
        CommandResult last = Json(nullptr);
        for (std::size_t at = 0; at < bytes.size() && last; at += kFileChunkSize)
            last =
                send(transfer, at, bytes.subspan(at, std::min(kFileChunkSize, bytes.size() - at)));
        return last;
    }
    CommandResult finish(std::uint64_t transfer) {
        return call("finish_file_transfer", {{"transfer", transfer}});
    }
    CommandResult cancel(std::uint64_t transfer) {
        return call("cancel_file_transfer", {{"transfer", transfer}});
    }

    fs::path download(const std::string& serial = "SIM1") const {
        return dir_ / ("phone-" + serial) / "sdcard" / "Download";
    }
    // The files in the phone's Download folder, hidden ones too.
    std::set<std::string> downloads(const std::string& serial = "SIM1") const {
        std::set<std::string> names;
        // If the folder does not exist yet, the error code makes the loop run zero times, and the
        // result is an empty set instead of an exception.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(download(serial), ignored))
            names.insert(entry.path().filename().string());
        return names;
    }
    // Holds because SetUp() unsets XDG_CACHE_HOME, which leaves the cache under the temporary
    // HOME.
    fs::path staging() const { return home_.path() / ".cache" / "talvio" / "apk"; }
    bool staging_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }

    // No adb of ours still copies: every `cat >` the simulator ran has ended.
    bool copies_ended() const {
        // Other tests may be copying at the same time, so a match counts only if our simulator
        // folder is in its environment. If pgrep cannot run, the answer is false, so a failed look
        // does not pass for a finished copy.
        auto running = run_to_end({"/usr/bin/pgrep", {"-f", "shell cat > "}});
        if (!running) return false;
        for (std::string_view pid : split_words(running->out)) {
            std::ifstream environ_file("/proc/" + std::string(pid) + "/environ");
            std::string env((std::istreambuf_iterator<char>(environ_file)), {});
            if (env.find(dir_.string()) != std::string::npos) return false;
        }
        return true;
    }
    template <typename F>
    static bool eventually(F condition) {
        // Looks every 50 ms for up to 60 seconds, then once more at the end, so a change during
        // the last sleep still counts.
        for (auto until = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms))
            if (condition()) return true;
        return condition();
    }

    testing::TempHome home_;
    fs::path dir_;
    AppState state_;
    NoEvents events_;
    // Built from state_ and events_, so it must be declared after them.
    AppContext context_{state_, events_, run_adb, adb_command, [](const std::string&) {}, {}};
    CommandRegistry registry_;
    std::shared_ptr<PageChannel> page_ = std::make_shared<PageChannel>();
};

TEST_F(TransferOnSimulator, AFileStreamsIntoDownloadUnderAFreeNameAndNothingElseStays) {
    phone();
    fs::create_directories(download());
    std::ofstream(download() / "clip.bin") << "already there";
    // Two full pieces and a shorter one, so the test covers both the joins between pieces and an
    // end that does not fill one.
    auto bytes = pattern(2 * kFileChunkSize + 12345);

    auto begun = begin("clip.bin", bytes.size());
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["kind"], "copy");
    EXPECT_EQ((*begun)["chunkSize"], kFileChunkSize);
    std::uint64_t id = (*begun)["transfer"];
    auto sent = send_all(id, bytes);
    ASSERT_TRUE(sent) << sent.error();
    // The answer to a piece counts everything received so far, so the last one equals the file's
    // size.
    EXPECT_EQ((*sent)["received"], bytes.size());
    auto done = finish(id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Saved clip (1).bin to Download on the phone.");

    // Hidden files are listed too, so a part file left behind would make the sets differ.
    EXPECT_EQ(downloads(), (std::set<std::string>{"clip.bin", "clip (1).bin"}));
    EXPECT_EQ(read_file(download() / "clip.bin"), "already there");
    EXPECT_EQ(read_file(download() / "clip (1).bin"), std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(finish(id)) << "a finished transfer takes no second finish";
    EXPECT_TRUE(copies_ended());
}

// A name that means something to the phone's shell is only a name there.
TEST_F(TransferOnSimulator, ANameFullOfShellSyntaxArrivesAsItIs) {
    phone();
    const std::string name = "it's $(rm -rf x) `id` ; a|b > c.txt";
    auto bytes = pattern(1000);
    auto begun = begin(name, bytes.size());
    ASSERT_TRUE(begun) << begun.error();
    std::uint64_t id = (*begun)["transfer"];
    ASSERT_TRUE(send_all(id, bytes));
    auto done = finish(id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Saved " + name + " to Download on the phone.");
    EXPECT_EQ(downloads(), (std::set<std::string>{name}));
}

TEST_F(TransferOnSimulator, AnEmptyFileIsCopiedToo) {
    phone();
    auto begun = begin("empty.txt", 0);
    ASSERT_TRUE(begun) << begun.error();
    // No piece is sent for an empty file, so the file must come into being without any data
    // arriving.
    auto done = finish((*begun)["transfer"]);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(downloads(), (std::set<std::string>{"empty.txt"}));
    EXPECT_EQ(fs::file_size(download() / "empty.txt"), 0u);
}

TEST_F(TransferOnSimulator, ACopyThatFailsOnThePhoneEndsWithItsTextAndLeavesNoPart) {
    struct Case {
        const char* what;
        Json phone;
        const char* says;
        bool reachable;  // a phone that went away keeps what it had
    };
    // Both limits must lie below the size of the file, which is three pieces. That holds while
    // kFileChunkSize is above 500,000 bytes: at exactly that, 1,500,000 bytes would fit and the
    // first case would no longer fail.
    const Case cases[] = {
        {"a full phone", {{"freeBytes", 1500000}}, "No space left on device", true},
        {"a phone that drops off",
         {{"disconnectAfterBytes", 1200000}},
         "Is it still connected?",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        phone(c.phone);
        auto bytes = pattern(3 * kFileChunkSize);
        auto begun = begin("big.bin", bytes.size());
        ASSERT_TRUE(begun) << begun.error();
        std::uint64_t id = (*begun)["transfer"];
        CommandResult outcome = send_all(id, bytes);
        // The phone's failure may surface on a piece or not until the finish. The finish is tried
        // only when all pieces were accepted, and the first error is the one checked.
        if (outcome) outcome = finish(id);
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().find(c.says), std::string::npos) << outcome.error();
        EXPECT_TRUE(copies_ended());
        if (c.reachable) {
            EXPECT_EQ(downloads(), std::set<std::string>{});
        }
        EXPECT_FALSE(send(id, 0, bytes)) << "the transfer is over";
        (void)run_adb(std::nullopt, {"kill-server"});
        // The adb server is stopped before its folder goes. An empty folder is made again because
        // phone() writes the next scenario into it without creating one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
}

TEST_F(TransferOnSimulator, APhoneThatCannotTakeAFileSaysSoAtTheStart) {
    struct Case {
        Json phone;
        const char* says;
    };
    const Case cases[] = {
        {{{"shellV2", false}},
         "This phone cannot take files from Talvio: it needs Android 7 or newer."},
        {{{"state", "unauthorized"}}, "unauthorized"},
        {{{"state", "offline"}}, "offline"},
    };
    for (const Case& c : cases) {
        phone(c.phone);
        auto begun = begin("a.txt", 10);
        ASSERT_FALSE(begun) << c.phone.dump();
        EXPECT_NE(begun.error().find(c.says), std::string::npos) << begun.error();
    }
    // The scenario still lists SIM1 alone, so this serial belongs to no phone, and the error must
    // name it.
    auto absent = begin("a.txt", 10, "NOPE");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.error().find("NOPE"), std::string::npos) << absent.error();
}

// Cancelling, and the page going away, while a slow phone holds a piece back.
TEST_F(TransferOnSimulator, ACopyEndedMidwayRemovesItsPartFromThePhone) {
    for (bool page_goes : {false, true}) {
        SCOPED_TRACE(page_goes ? "the page goes away" : "cancel");
        // At 262,144 bytes a second the eight pieces take long enough for the transfer to be ended
        // in the middle.
        phone({{"copyBytesPerSecond", 256 * 1024}});
        auto bytes = pattern(8 * kFileChunkSize);
        auto begun = begin("slow.bin", bytes.size());
        ASSERT_TRUE(begun) << begun.error();
        std::uint64_t id = (*begun)["transfer"];
        // Sending blocks while the slow phone holds a piece back, so it needs its own thread for
        // this one to end the transfer meanwhile. If a check below returns early, the future's
        // destructor still waits for the sending, which uses this round's local variables.
        auto sending = std::async(std::launch::async, [&] { return send_all(id, bytes); });
        // Waits until part of the file is really on the phone. Ended sooner, the transfer might
        // have had nothing to remove, and the check for an empty folder would prove little.
        ASSERT_TRUE(eventually([&] {
            for (const std::string& name : downloads())
                if (name.ends_with(".part") && fs::file_size(download() / name) > 0) return true;
            return false;
        }));
        if (page_goes)
            page_->go_away();
        else
            ASSERT_TRUE(cancel(id));
        ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
        auto sent = sending.get();
        ASSERT_FALSE(sent);
        // The piece on its way when it ended, or the next one.
        EXPECT_TRUE(sent.error() == "Cancelled." || sent.error() == "This file transfer has ended.")
            << sent.error();
        // Checked without waiting: once the transfer was ended and the sending has returned, the
        // part must already be gone.
        EXPECT_EQ(downloads(), std::set<std::string>{});
        EXPECT_TRUE(copies_ended());
        EXPECT_TRUE(cancel(id)) << "cancelling again is harmless";
    }
}

TEST_F(TransferOnSimulator, PiecesOutOfOrderOrBeyondTheSizeEndTheTransfer) {
    phone();
    auto bytes = pattern(100);
    struct Case {
        std::uint64_t offset;
        std::size_t size;
        const char* says;
    };
    // The first case opens at offset 10 where 0 is due. The second starts correctly but brings 101
    // bytes for a file announced as 100. Either mistake ends the transfer for good, so the finish
    // is refused as well.
    for (const Case& c : {Case{10, 10, "arrived out of order"}, Case{0, 101, "than its size"}}) {
        auto begun = begin("x.bin", 100);
        ASSERT_TRUE(begun) << begun.error();
        std::uint64_t id = (*begun)["transfer"];
        auto extra = pattern(c.size);
        auto sent = send(id, c.offset, extra);
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().find(c.says), std::string::npos) << sent.error();
        EXPECT_FALSE(finish(id));
    }
    auto begun = begin("short.bin", 100);
    ASSERT_TRUE(begun);
    std::uint64_t id = (*begun)["transfer"];
    ASSERT_TRUE(send(id, 0, std::span(bytes).first(50)));
    auto done = finish(id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Only 50 of the 100 bytes of short.bin arrived.");
    // Unlike after a cancel, this allows the part some time to disappear after the finish has
    // answered.
    EXPECT_TRUE(eventually([&] { return downloads().empty(); }));
    EXPECT_TRUE(copies_ended());
}

TEST_F(TransferOnSimulator, AnApkIsInstalledAndItsStagedCopyRemoved) {
    phone();
    auto apk = tiny_apk();
    // The ending in capitals must still lead to an install and not to a copy.
    auto begun = begin("Notes.APK", apk.size());
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["kind"], "install");
    std::uint64_t id = (*begun)["transfer"];
    ASSERT_TRUE(send_all(id, apk));
    auto done = finish(id);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "Installed Notes.APK.");
    // The simulator's record of installs must show the size, 49 bytes here, as a sign that the
    // whole package arrived.
    EXPECT_NE(read_file(dir_ / "phone-SIM1" / "installed.jsonl").find(std::to_string(apk.size())),
              std::string::npos);
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(downloads().empty()) << "an app is installed, not copied";
}

TEST_F(TransferOnSimulator, AnApkThatIsNoneFailsWithAdbsOwnText) {
    phone();
    // These bytes start 0, 1, 2 and so lack a zip's signature. All pieces are accepted even so,
    // and the package is refused only when the finish tries to install it.
    auto bytes = pattern(5000);
    auto begun = begin("broken.apk", bytes.size());
    ASSERT_TRUE(begun) << begun.error();
    std::uint64_t id = (*begun)["transfer"];
    ASSERT_TRUE(send_all(id, bytes));
    auto done = finish(id);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with("adb: failed to install ")) << done.error();
    EXPECT_NE(done.error().find("Failure [INSTALL_PARSE_FAILED_NOT_APK"), std::string::npos);
    EXPECT_TRUE(staging_empty());
}

TEST_F(TransferOnSimulator, AnApkCancelledBeforeItsEndLeavesNoStagedCopy) {
    phone();
    auto apk = tiny_apk();
    // Announces 59 bytes while 49 are sent, so the transfer stays open, still waiting for its last
    // 10, when it is cancelled.
    auto begun = begin("app.apk", apk.size() + 10);
    ASSERT_TRUE(begun) << begun.error();
    std::uint64_t id = (*begun)["transfer"];
    ASSERT_TRUE(send_all(id, apk));
    // Shows that there was a staged copy to remove, without which the check after the cancel would
    // pass for nothing.
    EXPECT_FALSE(staging_empty());
    ASSERT_TRUE(cancel(id));
    EXPECT_TRUE(staging_empty());
    EXPECT_FALSE(finish(id));
}

}  // namespace
}  // namespace talvio
