/*
 * Runs a helper program to check how child processes are started, fed, read, limited and ended on
 * Windows. The helper takes its arguments as commands and carries them out in turn, so each test
 * writes its child's behaviour in the argument list. run_to_end collects a whole run, ChildProcess
 * hands out descriptors for a long one, and FedRun streams bytes into the child. Tests that start
 * further processes read their ids from a file, give them to Reaper and wait for them to end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "../cpp/temp_home.hpp"
#include "lib/child_process.hpp"
#include "wait.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using windows_testing::end_process;
using windows_testing::process_ended;
using windows_testing::read_pids;
using windows_testing::wait_until;

const fs::path kChild = TALVIO_TEST_CHILD;

// Ends the listed processes should the test fail before they did.
struct Reaper {
    std::vector<unsigned long> pids;
    // Runs on an early return from a failed ASSERT too, so no sleeper stays behind.
    ~Reaper() {
        for (unsigned long pid : pids) end_process(pid);
    }
};

TEST(WindowsChildProcess, CollectsBothStreamsAndTheExitStatusAndPassesArgumentsUnchanged) {
    // Windows passes a program one command line, so each argument has to be quoted to arrive
    // whole. Spaces, tabs and the empty text need quotes, and a backslash at the end would swallow
    // the closing quote unless it is doubled.
    std::vector<std::string> odd = {
        "a b; $(rm -rf /)", "quo\"te \\\" end\\", "", "tab\there", "grüße", "%PATH%"};
    std::vector<std::string> args;
    std::string expected;
    for (const std::string& arg : odd) {
        // Each text gets an echo of its own, so the output has one line for each, and an empty
        // line for the empty one.
        args.insert(args.end(), {"echo", arg});
        expected += arg + "\n";
    }
    args.insert(args.end(), {"err", "to standard error", "exit", "3"});
    auto ran = run_to_end({kChild, args});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, expected);
    EXPECT_EQ(ran->err, "to standard error");
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->ended, RunEnd::exited);
    // Ending by itself is not enough for success: the status is 3.
    EXPECT_FALSE(ran->succeeded());
}

TEST(WindowsChildProcess, AChildFillingOnePipeDoesNotStallTheOther) {
    // The child writes 4 MiB to standard error before anything to standard output. A parent that
    // read standard output to its end first would wait for a child that is itself waiting for room
    // in the other pipe.
    auto ran = run_to_end({kChild, {"flood-err", "4194304", "echo", "done"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->err.size(), 4194304u);
    EXPECT_EQ(ran->out, "done\n");
    EXPECT_TRUE(ran->succeeded());
}

TEST(WindowsChildProcess, StandardInputIsEmpty) {
    auto ran = run_to_end({kChild, {"count-stdin"}});
    ASSERT_TRUE(ran) << ran.error();
    // No bytes, and the hash still at the value it starts from, the same one the streaming test
    // below begins with.
    EXPECT_EQ(ran->out, "0 14695981039346656037\n");
}

TEST(WindowsChildProcess, TheDeadlineEndsTheChildAndEveryProcessItStarted) {
    TempHome dir;
    auto ran = run_to_end(
        {kChild, {"spawn-sleeper", (dir.path() / "pids").string(), "echo", "started", "sleep"}},
        {.deadline = std::chrono::seconds(3)});
    ASSERT_TRUE(ran) << ran.error();
    // The ids are taken before the checks, so that Reaper has them if one of the checks fails.
    Reaper reaper{read_pids(dir.path() / "pids", 2)};
    EXPECT_EQ(ran->ended, RunEnd::deadline);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->out, "started\n");  // what came before the deadline is kept
    ASSERT_EQ(reaper.pids.size(), 2u);
    for (unsigned long pid : reaper.pids)
        EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << pid;
}

TEST(WindowsChildProcess, TheOutputCapEndsTheChildAndEveryProcessItStarted) {
    TempHome dir;
    std::size_t cap = 100000;
    auto ran = run_to_end(
        {kChild, {"spawn-sleeper", (dir.path() / "pids").string(), "flood-out", "1000000000"}},
        {.output_cap = cap});
    ASSERT_TRUE(ran) << ran.error();
    Reaper reaper{read_pids(dir.path() / "pids", 2)};
    EXPECT_EQ(ran->ended, RunEnd::output_cap);
    // The cap counts both streams together, and what was read up to it is kept to the byte.
    EXPECT_EQ(ran->out.size() + ran->err.size(), cap);
    ASSERT_EQ(reaper.pids.size(), 2u);
    for (unsigned long pid : reaper.pids)
        EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << pid;
}

TEST(WindowsChildProcess, WithinItsLimitsAChildRunsAsWithout) {
    auto ran = run_to_end({kChild, {"echo", "1234567", "err", "abcd", "exit", "4"}},
                          {.deadline = std::chrono::seconds(60), .output_cap = 12});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->ended, RunEnd::exited);
    EXPECT_EQ(ran->out, "1234567\n");
    EXPECT_EQ(ran->err, "abcd");
    EXPECT_EQ(ran->exit_code, 4);
}

TEST(WindowsChildProcess, MissingProgramGivesTheSystemText) {
    TempHome dir;
    auto ran = run_to_end({dir.path() / "missing.exe", {}});
    ASSERT_FALSE(ran);
    // The system words this in its own language, so the expected text is asked for and not written
    // out.
    EXPECT_EQ(ran.error(), std::system_category().message(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsChildProcess, ALongRunningChildIsReadThroughDescriptorsAndEnds) {
    auto child = ChildProcess::start({kChild, {"echo", "hello", "err", "oops", "sleep"}});
    ASSERT_TRUE(child) << child.error();
    // The descriptors now belong to the test, which closes them at the end.
    int out = child->take_stdout(), err = child->take_stderr();
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    char buffer[16];
    // Asks for no more than the child writes; it sleeps afterwards with the pipe open, so reading
    // on to the end would block.
    EXPECT_EQ(::_read(out, buffer, 6), 6);
    EXPECT_EQ(std::string(buffer, 6), "hello\n");
    EXPECT_EQ(::_read(err, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "oops");
    // Nothing yet, because the child is still asleep; this has to come before the kill.
    EXPECT_FALSE(child->try_wait());
    child->kill();
    EXPECT_NE(child->wait(), 0);
    EXPECT_EQ(::_read(out, buffer, sizeof buffer), 0);  // the pipe ends with the child
    ::_close(out);
    ::_close(err);
}

TEST(WindowsChildProcess, NoChildOutlivesTheProgramThatStartedIt) {
    TempHome dir;
    // The middle process starts a sleeper the way Talvio starts the phone's server, then ends
    // without stopping it, as Talvio would when it crashes.
    auto ran = run_to_end({kChild, {"hold-child", (dir.path() / "pids").string()}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->succeeded()) << ran->exit_code;
    Reaper reaper{read_pids(dir.path() / "pids", 2)};
    ASSERT_EQ(reaper.pids.size(), 2u);
    // The middle process has ended by itself, so only the sleeper, the second id, is left to wait
    // for.
    EXPECT_TRUE(wait_until([&] { return process_ended(reaper.pids[1]); }))
        << "the sleeper outlived the program that started it";
}

TEST(WindowsFedRun, StreamsMoreThanAPipeHoldsIntoTheChildAndGivesItsEnd) {
    // count-stdin reads to the end of its input, so the commands after it run only once the input
    // is closed.
    auto run = FedRun::start({kChild, {"count-stdin", "err", "read", "exit", "5"}});
    ASSERT_TRUE(run) << run.error();
    std::vector<std::uint8_t> piece(1 << 20);
    std::uint64_t hash = 14695981039346656037ull;
    for (int round = 0; round < 8; ++round) {
        for (std::size_t i = 0; i < piece.size(); ++i) {
            // The round shifts the pattern, so lost or swapped pieces change the hash: byte 40 is
            // 280 in round 0, stored as 24, and 283 in round 3, stored as 27.
            piece[i] = static_cast<std::uint8_t>(i * 7 + round);
            // The product wraps at 64 bits; the steps have to match the child's, first the
            // exclusive or, then the multiplication.
            hash = (hash ^ piece[i]) * 1099511628211ull;
        }
        auto wrote = (*run)->write(piece);
        ASSERT_TRUE(wrote) << wrote.error();
    }
    // The child reports its count only after its input has ended, so finish comes after the last
    // write.
    ProcessOutput end = (*run)->finish();
    EXPECT_EQ(end.ended, RunEnd::exited);
    EXPECT_EQ(end.out, std::to_string(8 << 20) + " " + std::to_string(hash) + "\n");
    EXPECT_EQ(end.err, "read");
    EXPECT_EQ(end.exit_code, 5);
}

TEST(WindowsFedRun, StopEndsABlockedWriteAndTheChild) {
    TempHome dir;
    auto run = FedRun::start({kChild, {"spawn-sleeper", (dir.path() / "pids").string(), "sleep"}});
    ASSERT_TRUE(run) << run.error();
    // Read before the stop, since a child stopped too early might not have written its ids.
    Reaper reaper{read_pids(dir.path() / "pids", 2)};
    std::atomic<bool> returned = false;
    // Set by the writer thread and read only after the join, which is what makes the plain
    // variable usable here.
    std::expected<void, std::string> wrote;
    std::thread writer([&] {
        std::vector<std::uint8_t> more(16 << 20);  // more than the pipe holds: the write blocks
        wrote = (*run)->write(more);
        returned = true;
    });
    (*run)->stop();
    writer.join();
    EXPECT_TRUE(returned);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), "The program was stopped.");
    ProcessOutput end = (*run)->finish();
    EXPECT_EQ(end.ended, RunEnd::stopped);
    ASSERT_EQ(reaper.pids.size(), 2u);
    for (unsigned long pid : reaper.pids)
        EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << pid;
}

TEST(WindowsFedRun, WritingToAChildThatEndedFailsWithTheSystemText) {
    auto run = FedRun::start({kChild, {"exit", "0"}});
    ASSERT_TRUE(run) << run.error();
    std::vector<std::uint8_t> piece(1 << 20);
    std::expected<void, std::string> wrote;
    // The first pieces may still fit the pipe before the child is gone.
    EXPECT_TRUE(wait_until([&] {
        // Writes until one fails: a piece that still fitted the pipe gives a success, and
        // wait_until tries again.
        wrote = (*run)->write(piece);
        return !wrote;
    }));
    ASSERT_FALSE(wrote);
    EXPECT_FALSE(wrote.error().empty());
    // The child ended by itself, so the error must not be the one that stop gives.
    EXPECT_NE(wrote.error(), "The program was stopped.");
    EXPECT_EQ((*run)->finish().ended, RunEnd::exited);
}

TEST(WindowsFedRun, TheDeadlineEndsTheChild) {
    auto run =
        FedRun::start({kChild, {"echo", "begun", "sleep"}}, {.deadline = std::chrono::seconds(2)});
    ASSERT_TRUE(run) << run.error();
    // The child never ends by itself, so finish waits until the deadline has ended it.
    ProcessOutput end = (*run)->finish();
    EXPECT_EQ(end.ended, RunEnd::deadline);
    EXPECT_EQ(end.out, "begun\n");
}

}  // namespace
}  // namespace talvio
