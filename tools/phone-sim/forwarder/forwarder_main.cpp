// The phone simulator's forwarder: started on demand by the stand-in `adb` (detached, in a
// session of its own) as `phone-sim-forwarder SIM_DIR IDLE_MS`; see forwarder.hpp.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "forwarder/forwarder.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: phone-sim-forwarder SIM_DIR IDLE_MS\n", stderr);
        return 2;
    }
    long idle_ms = 0;
    std::string_view text = argv[2];
    if (std::from_chars(text.data(), text.data() + text.size(), idle_ms).ec != std::errc() ||
        idle_ms <= 0) {
        std::fprintf(stderr, "phone-sim-forwarder: bad idle time '%s'\n", argv[2]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    try {
        talvio::phone_sim::Forwarder forwarder(argv[1], std::chrono::milliseconds(idle_ms));
        forwarder.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "phone-sim-forwarder: %s\n", error.what());
        return 1;
    }
    // Relay threads may still run: end without tearing down what they use.
    std::fflush(nullptr);
    std::_Exit(0);
}
