/*
 * Repeats write() until the whole text is out or a write fails, and checks the parent process id
 * every 100 ms to notice that the caller has ended.
 */
#include "caller.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace talvio::phone_sim {

void write_text(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;  // the reader went away; nothing left to tell
        done += static_cast<size_t>(n);
    }
}

void wait_until_caller_gone() {
    pid_t caller = ::getppid();
    while (::getppid() == caller) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace talvio::phone_sim
