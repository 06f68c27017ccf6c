#include "lib/child_process.hpp"

#include <gtest/gtest.h>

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

TEST(ChildProcess, MissingProgramGivesTheSystemText) {
    TempHome dir;
    auto ran = run_to_end({dir.path() / "gone", {}});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "No such file or directory");
}

}  // namespace
}  // namespace talvio
