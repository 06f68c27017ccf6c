#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace talvio {

// What to run: a program and its arguments, handed to the child as an argument vector (no shell
// ever sees them). On Windows the child gets no console window.
struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
};

struct ProcessOutput {
    int exit_code = 0;  // for a child ended by a signal: 128 + the signal
    std::string out;
    std::string err;
    bool succeeded() const { return exit_code == 0; }
};

// Runs the program to its end with standard input from the null device, reading standard output
// and standard error together until both close, then waiting for it. The error is the system's
// text for a child that could not be started or waited for.
std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& spec);

}  // namespace talvio
