#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvio {

// What to run: a program and its arguments, handed to the child as an argument vector (no shell
// ever sees them). On Windows the child gets no console window.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// Bounds of a run to its end. Past either, the child is ended together with every process it
// started in its process group; the output read until then is kept.
struct RunLimits {
    std::chrono::milliseconds deadline = std::chrono::milliseconds::max();
    std::size_t output_cap = std::numeric_limits<std::size_t>::max();  // both streams together
};

enum class RunEnd { exited, deadline, output_cap, stopped };

struct ProcessOutput {
    int exit_code = 0;  // for a child ended by a signal: 128 + the signal
    std::string out;
    std::string err;
    RunEnd ended = RunEnd::exited;
    bool succeeded() const { return ended == RunEnd::exited && exit_code == 0; }
};

// A started child whose standard output and standard error come through pipes, for programs that
// run alongside the application (the phone's server). Destroying it closes its handles only.
class ChildProcess {
  public:
    ChildProcess() = default;  // no child

    // Starts the program with standard input inherited and both output streams piped.
    static std::expected<ChildProcess, std::string> start(const ProcessSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The read ends of the pipes, for the reader that takes them over (-1 once taken).
    int take_stdout();
    int take_stderr();

    long pid() const { return pid_; }
    // The exit code if the child has ended, without waiting.
    std::optional<int> try_wait();
    // Ends the child at once; failing (it has ended already) is harmless.
    void kill();
    // Asks the child to end, letting it finish its work first.
    void terminate();
    // Waits for the child to end; returns at once when it was waited for already.
    int wait();

  private:
    long pid_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;  // the process handle
#endif
    int stdout_ = -1;
    int stderr_ = -1;
    std::optional<int> status_;
};

// Runs the program to its end with standard input from the null device, reading standard output
// and standard error together until both close, then waiting for it. The child leads a process
// group of its own, which the limits end. The error is the system's text for a child that could
// not be started or waited for.
std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& spec,
                                                     const RunLimits& limits = {});

// A run to its end whose standard input the caller writes, for streaming a file into a program.
// Its output is read on a thread of its own; the child leads a process group of its own, which
// stop() and the limits end. Writing to a child that has ended fails instead of raising SIGPIPE.
class FedRun {
  public:
    static std::expected<std::unique_ptr<FedRun>, std::string> start(const ProcessSpec& spec,
                                                                     const RunLimits& limits = {});
    ~FedRun();  // stops a child still running and waits for it
    FedRun(const FedRun&) = delete;
    FedRun& operator=(const FedRun&) = delete;

    // Writes all of `bytes`, blocking while the child does not read. Fails with the system's text
    // once the child has closed its input (ended, or stopped).
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    // Closes the child's input and waits for its end and its output.
    ProcessOutput finish();
    // Ends the child at once, from any thread; a blocked write returns with a failure.
    void stop();

    struct State;

  private:
    explicit FedRun(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace talvio
