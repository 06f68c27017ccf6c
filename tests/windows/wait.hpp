#pragma once

#include <windows.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace talvio::windows_testing {

// Polls until `done` holds or a generous deadline passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool process_ended(unsigned long pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;  // gone already
    bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// Ends a process a failed test left behind.
inline void end_process(unsigned long pid) {
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

// The process ids a child wrote into `file`, once it has written them all.
inline std::vector<unsigned long> read_pids(const std::filesystem::path& file, std::size_t count) {
    std::vector<unsigned long> pids;
    wait_until([&] {
        pids.clear();
        std::ifstream in(file);
        for (unsigned long pid; in >> pid;) pids.push_back(pid);
        return pids.size() >= count;
    });
    return pids;
}

}  // namespace talvio::windows_testing
