#pragma once

// What one adb invocation answers.

#include <functional>
#include <string>
#include <utility>

namespace talvio::phone_sim {

struct Outcome {
    std::string out;
    std::string err;
    int exit_code = 0;
    // Runs after the state lock is released and the texts above are written; its result is the
    // exit status. For long-running device-side processes, so other adb calls are not blocked.
    std::function<int()> then;
};

inline Outcome answer(std::string out) {
    return {std::move(out), {}, 0, {}};
}
inline Outcome failure(std::string err, int exit_code = 1) {
    return {{}, std::move(err), exit_code, {}};
}

}  // namespace talvio::phone_sim
