#include "lib/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../sim/ports.hpp"
#include "../sim/processes.hpp"
#include "fake_tool.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using sim_testing::process_alive;
using sim_testing::wait_until;
using testing::TempHome;
using testing::write_script;

// Descriptors opened without close-on-exec, as the web engine and libraries in Talvio's process
// hold them: a file, a pipe and a socket pair.
class InheritableDescriptors {
  public:
    explicit InheritableDescriptors(const fs::path& file) {
        fds_.push_back(::open(file.c_str(), O_RDWR | O_CREAT, 0600));
        int pair[2];
        if (::pipe(pair) == 0) fds_.insert(fds_.end(), {pair[0], pair[1]});
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0)
            fds_.insert(fds_.end(), {pair[0], pair[1]});
        for (int fd : fds_) EXPECT_GE(fd, 0);
    }
    // What each is, as /proc names it ("pipe:[1234]", "socket:[5678]", the file's path).
    std::set<std::string> targets() const {
        std::set<std::string> out;
        std::error_code ignored;
        for (int fd : fds_)
            out.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string());
        return out;
    }
    ~InheritableDescriptors() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    InheritableDescriptors(const InheritableDescriptors&) = delete;
    InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;

  private:
    std::vector<int> fds_;
};

// The descriptors in a listing of `ls -l /proc/self/fd`, less the one ls reads that folder with.
std::set<int> listed_descriptors(const std::string& listing) {
    std::set<int> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        auto name = line.rfind(' ', arrow - 1) + 1;
        fds.insert(std::stoi(line.substr(name, arrow - name)));
    }
    return fds;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
  public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
    TempHome dir;
    auto tool =
        write_script(dir.path() / "tool", "printf 'out %s' \"$1\"; printf 'err' >&2; exit 3\n");
    auto ran = run_to_end({tool, {"a b; $(rm -rf /)"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "out a b; $(rm -rf /)");
    EXPECT_EQ(ran->err, "err");
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_FALSE(ran->succeeded());
}

TEST(ChildProcess, AChildFillingOnePipeDoesNotStallTheOther) {
    TempHome dir;
    // 4 MiB on standard error before anything on standard output: far beyond a pipe's buffer.
    auto tool = write_script(dir.path() / "tool", "head -c 4194304 /dev/zero >&2; echo done\n");
    auto ran = run_to_end({tool, {}});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->err.size(), 4194304u);
    EXPECT_EQ(ran->out, "done\n");
}

TEST(ChildProcess, StandardInputIsEmpty) {
    TempHome dir;
    auto tool = write_script(dir.path() / "tool", "cat; echo end\n");
    auto ran = run_to_end({tool, {}});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "end\n");
}

TEST(ChildProcess, SignalEndIsAFailure) {
    TempHome dir;
    auto tool = write_script(dir.path() / "tool", "kill -9 $$\n");
    auto ran = run_to_end({tool, {}});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code, 128 + 9);
}

// Talvio ignores SIGPIPE (Qt's sockets make it so); adb must not inherit that.
TEST(ChildProcess, AChildGetsTheDefaultBrokenPipeSignal) {
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    auto ran = run_to_end({"/bin/cat", {"/proc/self/status"}});
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(ran) << ran.error();
    std::istringstream lines(ran->out);
    std::string line;
    unsigned long long ignored = ~0ULL;
    while (std::getline(lines, line))
        if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SigIgn " << std::hex << ignored;
}

TEST(ChildProcess, AChildGetsOnlyTheStandardStreams) {
    TempHome dir;
    InheritableDescriptors held(dir.path() / "held");
    auto ran = run_to_end({"/bin/ls", {"-l", "/proc/self/fd"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(listed_descriptors(ran->out), (std::set<int>{0, 1, 2})) << ran->out;

    // The server child keeps our standard input, whatever that is.
    std::set<int> standard{1, 2};
    if (::fcntl(0, F_GETFD) >= 0) standard.insert(0);
    auto child = ChildProcess::start({"/bin/ls", {"-l", "/proc/self/fd"}});
    ASSERT_TRUE(child) << child.error();
    std::string listing = read_to_end(child->take_stdout());
    ::close(child->take_stderr());
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(listed_descriptors(listing), standard) << listing;
}

// The server that `adb start-server` leaves running outlives Talvio, so it must hold nothing of
// Talvio's. Debian's adb runs it without a phone, on a port and in a HOME of this test's own.
TEST(ChildProcess, TheAdbServerKeepsNoneOfOurDescriptors) {
    const char* real = std::getenv("TALVIO_REAL_ADB");
    fs::path adb = real && *real ? real : "/usr/bin/adb";
    ASSERT_EQ(::access(adb.c_str(), X_OK), 0) << "this test runs Debian's adb: apt-get install adb";
    TempHome home;
    fs::path marker = home.path() / "held-by-talvio";
    InheritableDescriptors held(marker);
    std::string port = std::to_string(sim_testing::free_port());
    ScopedEnv env{{"TMPDIR", home.path().string()},
                  {"ANDROID_ADB_SERVER_PORT", port},
                  {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5554"}};
    // The server is orphaned once the client exits; as subreaper this test can wait for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    auto started = run_to_end({adb, {"start-server"}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->succeeded()) << started->err;
    auto servers = sim_testing::processes_mentioning("tcp:" + port + " fork-server");
    ASSERT_EQ(servers.size(), 1u);
    std::vector<std::string> open_files;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(servers[0]) + "/fd", ignored))
        open_files.push_back(fs::read_symlink(entry.path(), ignored).string());

    (void)run_to_end({adb, {"kill-server"}});
    bool ended = wait_until([&] { return !process_alive(servers[0]); }, std::chrono::seconds(30));
    if (!ended) ::kill(servers[0], SIGKILL);
    ::waitpid(servers[0], nullptr, 0);
    EXPECT_TRUE(ended) << "the adb server outlived kill-server";

    EXPECT_FALSE(open_files.empty());
    std::set<std::string> ours = held.targets();
    EXPECT_TRUE(ours.contains(marker.string()));
    for (const std::string& file : open_files) EXPECT_FALSE(ours.contains(file)) << file;
}

// A tool that starts a helper of its own, as adb starts its server, notes both process ids in
// `pids` and then does `rest`. Both keep going only while this test process lives, so a test
// that fails leaves nothing behind for long.
class ToolWithHelper {
  public:
    ToolWithHelper(const fs::path& dir, const std::string& rest) : pids_(dir / "pids") {
        std::string alive = "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null";
        tool_ = write_script(dir / "tool", "(while " + alive + "; do sleep 0.1; done) &\n" +
                                               "echo $$ $! > '" + pids_.string() + ".new'\n" +
                                               "mv '" + pids_.string() + ".new' '" +
                                               pids_.string() + "'\n" + rest);
    }
    const fs::path& path() const { return tool_; }
    // The tool's and its helper's process ids, once it has noted them.
    std::vector<pid_t> pids() const {
        std::ifstream in(pids_);
        std::vector<pid_t> out;
        for (pid_t pid; in >> pid;) out.push_back(pid);
        return out;
    }
    static std::string waits_for_test() {
        return "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.1; done\n";
    }

  private:
    fs::path pids_;
    fs::path tool_;
};

bool all_ended(const std::vector<pid_t>& pids) {
    return wait_until(
        [&] {
            for (pid_t pid : pids)
                if (process_alive(pid)) return false;
            return true;
        },
        std::chrono::seconds(30));
}

TEST(ChildProcess, TheDeadlineEndsTheChildAndEveryProcessOfItsGroup) {
    TempHome dir;
    ToolWithHelper tool(dir.path(), "echo started\n" + ToolWithHelper::waits_for_test());
    // Long enough for a loaded machine to start the tool and its helper first.
    auto ran = run_to_end({tool.path(), {}}, {.deadline = std::chrono::seconds(3)});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->ended, RunEnd::deadline);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->out, "started\n");  // what came before the deadline is kept
    auto pids = tool.pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(all_ended(pids));
}

TEST(ChildProcess, TheOutputCapEndsTheChildAndEveryProcessOfItsGroupAndBoundsTheMemory) {
    TempHome dir;
    // 16 MiB stands for endless output; the helper is running before the first byte.
    ToolWithHelper tool(dir.path(),
                        "head -c 16777216 /dev/zero >&2\n" + ToolWithHelper::waits_for_test());
    const std::size_t cap = 64 * 1024;
    auto ran = run_to_end({tool.path(), {}}, {.output_cap = cap});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->ended, RunEnd::output_cap);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->out.size() + ran->err.size(), cap);
    auto pids = tool.pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(all_ended(pids));
}

TEST(ChildProcess, WithinItsLimitsAChildRunsAsWithout) {
    TempHome dir;
    auto tool = write_script(dir.path() / "tool", "printf 12345678; printf abcd >&2; exit 4\n");
    auto ran = run_to_end({tool, {}}, {.deadline = std::chrono::seconds(60), .output_cap = 12});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->ended, RunEnd::exited);
    EXPECT_EQ(ran->out, "12345678");
    EXPECT_EQ(ran->err, "abcd");
    EXPECT_EQ(ran->exit_code, 4);
}

TEST(ChildProcess, MissingProgramGivesTheSystemText) {
    TempHome dir;
    auto ran = run_to_end({dir.path() / "gone", {}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "No such file or directory");
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(FedRun, StreamsMoreThanAPipeHoldsIntoTheChildAndGivesItsEnd) {
    TempHome dir;
    auto tool = write_script(dir.path() / "tool", "cat > '" + (dir.path() / "got").string() +
                                                      "'; echo stored; echo note >&2; exit 3\n");
    auto run = FedRun::start({tool, {}});
    ASSERT_TRUE(run) << run.error();
    auto bytes = pattern(3 * 1024 * 1024 + 17);
    for (std::size_t at = 0; at < bytes.size(); at += 1024 * 1024) {
        auto part =
            std::span(bytes).subspan(at, std::min<std::size_t>(1024 * 1024, bytes.size() - at));
        auto wrote = (*run)->write(part);
        ASSERT_TRUE(wrote) << wrote.error();
    }
    ProcessOutput end = (*run)->finish();
    EXPECT_EQ(end.ended, RunEnd::exited);
    EXPECT_EQ(end.exit_code, 3);
    EXPECT_EQ(end.out, "stored\n");
    EXPECT_EQ(end.err, "note\n");
    std::ifstream in(dir.path() / "got", std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(got == bytes) << got.size() << " bytes arrived of " << bytes.size();
}

TEST(FedRun, AWriteToAChildThatStoppedReadingFailsWithoutSigpipe) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    struct sigaction previous {};
    sigaction(SIGPIPE, &fallback, &previous);  // as in a process that does not ignore it
    TempHome dir;
    auto tool = write_script(dir.path() / "tool", "head -c 10 > /dev/null; exit 2\n");
    auto run = FedRun::start({tool, {}});
    ASSERT_TRUE(run) << run.error();
    auto bytes = pattern(4 * 1024 * 1024);
    auto wrote = (*run)->write(bytes);
    ProcessOutput end = (*run)->finish();
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "Broken pipe");
    EXPECT_EQ(end.exit_code, 2);
}

// adb may start its server, which leaves the group and keeps what it inherited: the input then
// has a reader that never reads, and only the stop can end a blocked write.
TEST(FedRun, StopEndsABlockedWriteAndTheGroupEvenWhenAnotherProcessHoldsTheInput) {
    TempHome dir;
    fs::path pids = dir.path() / "pids";
    std::string alive = "kill -0 " + std::to_string(::getpid()) + " 2>/dev/null";
    auto tool = write_script(dir.path() / "tool", "setsid sh -c 'while " + alive +
                                                      "; do sleep 0.1; done' &\n"
                                                      "echo $$ $! > '" +
                                                      pids.string() + ".new'; mv '" +
                                                      pids.string() + ".new' '" + pids.string() +
                                                      "'\n" + ToolWithHelper::waits_for_test());
    auto run = FedRun::start({tool, {}});
    ASSERT_TRUE(run) << run.error();
    std::expected<void, std::string> wrote;
    std::atomic<bool> returned = false;
    std::thread writer([&] {
        auto bytes = pattern(8 * 1024 * 1024);
        wrote = (*run)->write(bytes);
        returned = true;
    });
    ASSERT_TRUE(wait_until([&] { return fs::exists(pids); }, std::chrono::seconds(30)));
    std::vector<pid_t> started;
    {
        std::ifstream in(pids);
        for (pid_t pid; in >> pid;) started.push_back(pid);
    }
    ASSERT_EQ(started.size(), 2u);
    EXPECT_FALSE(returned.load());

    (*run)->stop();
    writer.join();
    ProcessOutput end = (*run)->finish();
    ::kill(started[1], SIGKILL);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "The program was stopped.");
    EXPECT_EQ(end.ended, RunEnd::stopped);
    EXPECT_TRUE(all_ended({started[0]}));
}

}  // namespace
}  // namespace talvio
