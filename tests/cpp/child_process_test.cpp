#include "lib/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "fake_tool.hpp"
#include "temp_home.hpp"

namespace talvio {
namespace {

using testing::TempHome;
using testing::write_script;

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

TEST(ChildProcess, MissingProgramGivesTheSystemText) {
    TempHome dir;
    auto ran = run_to_end({dir.path() / "gone", {}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "No such file or directory");
}

}  // namespace
}  // namespace talvio
