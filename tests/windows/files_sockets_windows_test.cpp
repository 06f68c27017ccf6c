/*
 * Runs the Windows socket, file, known-folder and Explorer code against the real system. The
 * socket tests take both ends of a loopback connection from connected(), whose Listener starts
 * Winsock before making the first raw socket call. The file tests write inside a TempHome folder
 * and read the result back through read_all() to compare exact bytes. The Explorer test compares
 * process ids from before and after the call, so it can end what it started and leave the user's
 * own desktop running.
 */
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h, which winsock2.h brings.
#include <tlhelp32.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "../cpp/temp_home.hpp"
#include "lib/explorer_reveal.hpp"
#include "lib/output_folders.hpp"
#include "lib/user_folders.hpp"
#include "recorder/buffered_file.hpp"
#include "session/socket.hpp"
#include "wait.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using windows_testing::end_process;
using windows_testing::wait_until;

// Binary mode keeps line feeds and zero bytes as they are on disk, so contents compare byte for
// byte. A file that can't be opened reads as an empty string.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A view, not a copy: the text must outlive the span, as the string literals here do. A literal's
// terminating zero is not part of it.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A listener on a port of the loopback address that the system picks.
struct Listener {
    Socket socket;
    std::uint16_t port = 0;
    Listener() {
        // Must come before the raw socket call below, which fails until Winsock has started. Only
        // its success matters here, since bind picks the listener's own port.
        auto free = pick_free_port();  // also starts Winsock
        EXPECT_TRUE(free) << free.error();
        socket = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // Zeroing leaves sin_port at 0, which asks bind for a free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(socket.fd(), 4), 0);
        int length = sizeof address;
        ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
        // getsockname has replaced the requested port 0 with the one bind chose, in network byte
        // order.
        port = ntohs(address.sin_port);
    }
    // Blocks until a client has connected.
    Socket accept() { return Socket(::accept(socket.fd(), nullptr, nullptr)); }
};

struct Pair {
    Socket ours, phone;
};

// One thread is enough: the system completes the connection from the listen backlog, so connecting
// returns before accept is called. The accepted socket does not depend on the listener, which goes
// away on return.
Pair connected() {
    Listener listener;
    auto ours = Socket::connect_loopback(listener.port);
    EXPECT_TRUE(ours) << ours.error();
    return {std::move(*ours), listener.accept()};
}

TEST(WindowsSocket, CarriesBytesBothWaysAndEndsWithThePeer) {
    auto [ours, phone] = connected();
    ASSERT_TRUE(ours.valid());
    ASSERT_TRUE(phone.valid());
    ASSERT_TRUE(ours.write_all(bytes("to the phone")));
    // Exactly the 12 bytes of "to the phone"; a larger buffer would leave read_exact waiting for
    // more.
    std::vector<std::uint8_t> got(12);
    ASSERT_TRUE(phone.read_exact(got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "to the phone");
    ASSERT_TRUE(phone.write_all(bytes("back")));
    // Drops the phone's end while "back" may still be unread. The four bytes must arrive before
    // the end of the stream is reported.
    phone = Socket();
    std::vector<std::uint8_t> back(4);
    ASSERT_TRUE(ours.read_exact(back));
    auto more = ours.read_exact(back);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error(), "failed to fill whole buffer");
}

TEST(WindowsSocket, ASecondHandleShutsDownAConnectionAnotherThreadIsReading) {
    auto [ours, phone] = connected();
    // Shutting down acts on the connection, not on one handle, so a call through this handle
    // reaches a read that waits on the other.
    auto second = ours.duplicate();
    ASSERT_TRUE(second) << second.error();
    std::atomic<bool> returned = false;
    std::expected<std::size_t, std::string> read;
    // The reader may or may not have entered its read when the shutdown comes; it has to return in
    // both cases.
    std::thread reader([&] {
        std::uint8_t byte;
        read = ours.read_some({&byte, 1});
        returned = true;
    });
    second->shutdown_both();
    // A read that is never released would hang the test here. The join also makes it valid to look
    // at `read`, which is not atomic.
    reader.join();
    EXPECT_TRUE(returned);
    // Ended as a stream ends, or with the system's error: either way the reader is free.
    if (read) {
        EXPECT_EQ(*read, 0u);
    }
    // The phone sees the connection end too.
    std::uint8_t byte;
    auto phone_read = phone.read_some({&byte, 1});
    EXPECT_TRUE(!phone_read || *phone_read == 0u);
}

TEST(WindowsSocket, AWriteThatFindsNoRoomTimesOut) {
    auto [ours, phone] = connected();
    ASSERT_TRUE(ours.set_send_timeout(std::chrono::milliseconds(300)));
    std::vector<std::uint8_t> block(1 << 20);
    std::expected<void, std::string> wrote;
    // The phone reads nothing: the buffers fill, then a write waits past its timeout.
    for (int i = 0; i < 512 && wrote; ++i) wrote = ours.write_all(block);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), kTimedOut);
}

TEST(WindowsSocket, ConnectingWhereNothingListensGivesTheSystemText) {
    // The port was free a moment ago and nothing here listens on it, so the connection is refused.
    auto port = pick_free_port();
    ASSERT_TRUE(port) << port.error();
    auto refused = Socket::connect_loopback(*port);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::system_category().message(WSAECONNREFUSED));
}

TEST(WindowsBufferedFile, WritesInOrderAndOverwritesInPlace) {
    TempHome dir;
    fs::path path = dir.path() / "movie.mp4";
    // An 8-byte buffer makes the writes below take both paths: "head" fits with room to spare,
    // while the 33-byte middle is larger than the whole buffer.
    auto file = BufferedFile::create(path, 8);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write(bytes("head")));
    ASSERT_TRUE(file->write(bytes("-a longer middle than the buffer-")));
    ASSERT_TRUE(file->write_zeros(3));
    ASSERT_TRUE(file->flush());
    // Replaces bytes 0 to 3, which the flush has already handed on, and must leave the length
    // unchanged.
    ASSERT_TRUE(file->write_at(0, bytes("HEAD")));
    // Writing on goes to the end again, not after the overwritten bytes.
    ASSERT_TRUE(file->write(bytes("tail\n")));
    ASSERT_TRUE(file->sync_and_close());
    // 4 + 33 + 3 + 5 = 45 bytes. The line feed must stay one byte, with no carriage return added.
    EXPECT_EQ(read_all(path), std::string("HEAD-a longer middle than the buffer-") +
                                  std::string(3, '\0') + "tail\n");
}

TEST(WindowsBufferedFile, ATruncatedFileStartsEmptyAndAMissingFolderGivesTheSystemText) {
    TempHome dir;
    fs::path path = dir.path() / "again.mp4";
    // The temporary stream closes at the end of this statement, so the 12 old bytes are in the
    // file before create opens it.
    std::ofstream(path) << "old contents";
    auto file = BufferedFile::create(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(bytes("new")));
    ASSERT_TRUE(file->sync_and_close());
    // Without truncation the file would read "new contents".
    EXPECT_EQ(read_all(path), "new");

    auto missing = BufferedFile::create(dir.path() / "no such folder" / "x.mp4");
    ASSERT_FALSE(missing);
    // The expected text belongs to an errno value, whereas the refused connection above is
    // compared with the text of a Winsock code.
    EXPECT_EQ(missing.error(), std::generic_category().message(ENOENT));
}

TEST(WindowsFiles, ANameOutsideTheAnsiCodePageIsWrittenAndRefusalsGiveTheSystemText) {
    TempHome dir;
    // Japanese, Greek and an emoji: no single ANSI code page holds them all.
    fs::path path = dir.path() / fs::path(u8"\u30B9\u30AF\u30EA\u30FC\u30F3 \u03A9 \U0001F4F1.png");
    // Not a whole image, just bytes that text handling would damage: one above 0x7F and a zero in
    // the middle.
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
    auto written = write_file(path, png);
    ASSERT_TRUE(written) << written.error();
    // The explicit length of 7 is needed because the literal would otherwise end at its zero byte,
    // after four characters.
    EXPECT_EQ(read_all(path), std::string("\x89PNG\0\x01\x02", 7));

    auto missing = write_file(dir.path() / "no such folder" / "x.png", png);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::generic_category().message(ENOENT));
}

TEST(WindowsUserFolders, TheSystemNamesEachFolderAndTalvioKeepsItsFilesInside) {
    for (UserFolder kind : {UserFolder::Pictures, UserFolder::Videos, UserFolder::Downloads}) {
        auto folder = user_folder(kind);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_TRUE(folder->is_absolute()) << folder->string();
        // The known folders sit in the user's profile.
        const char* profile = std::getenv("USERPROFILE");
        // Has to stop the test here, as building a path from a null pointer is undefined.
        ASSERT_NE(profile, nullptr);
        // Expects each folder directly under the profile; one redirected to another place would
        // not match.
        EXPECT_EQ(folder->parent_path(), fs::path(profile)) << folder->string();
    }
    // Catches two kinds being mapped to the same system folder, which the checks in the loop would
    // accept.
    EXPECT_NE(*user_folder(UserFolder::Pictures), *user_folder(UserFolder::Videos));
}

// Ids of the processes running as explorer.exe at this moment, whatever the letter case of the
// name. The desktop itself is usually one of them.
std::set<DWORD> explorers() {
    std::set<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0) pids.insert(entry.th32ProcessID);
    CloseHandle(snapshot);
    return pids;
}

TEST(WindowsReveal, AMissingItemIsNamedAndAnItemWithCommasIsShown) {
    TempHome dir;
    auto missing = reveal_in_explorer(dir.path() / "gone.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (dir.path() / "gone.mov").string() + " does not exist.");

    // Explorer shows it: a new Explorer process, ended again here so none outlives the test.
    fs::path movie = dir.path() / "Talvio, take 2, 1.mov";
    std::ofstream(movie) << "movie";
    // Must be taken before the reveal, or the new process would count as an old one and never be
    // ended.
    const std::set<DWORD> before = explorers();
    auto shown = reveal_in_explorer(movie);
    EXPECT_TRUE(shown) << shown.error();
    std::set<DWORD> started;
    EXPECT_TRUE(wait_until([&] {
        // Each poll starts afresh, so the set ends up with the processes seen in the last
        // snapshot, not ones that have already gone.
        started.clear();
        for (DWORD pid : explorers())
            if (!before.contains(pid)) started.insert(pid);
        return !started.empty();
    })) << "no Explorer started";
    for (DWORD pid : started) end_process(pid);
}

}  // namespace
}  // namespace talvio
