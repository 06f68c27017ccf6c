#pragma once

// What a command that goes on after the state lock is released does toward the program that ran
// adb: write to it, and wait until it has gone.

#include <string_view>

namespace talvio::phone_sim {

// Writes all of the text unless the reader has gone.
void write_text(int fd, std::string_view text);

// Returns once the process that ran this adb has ended (this one is then re-parented).
void wait_until_caller_gone();

}  // namespace talvio::phone_sim
