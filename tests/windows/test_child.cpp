// A child for the Windows process tests, which have no shell: each word is a step, done in order.
//   echo TEXT         TEXT and a line feed on standard output
//   err TEXT          TEXT on standard error
//   flood-out N       N bytes on standard output (flood-err: on standard error)
//   count-stdin       reads standard input to its end, then prints the count and an FNV-1a hash
//   spawn-sleeper F   starts a grandchild that sleeps, writes "<own pid> <grandchild pid>" to F
//   hold-child F      starts a sleeper with Talvio's ChildProcess, writes its pid to F, and returns
//   sleep             sleeps until ended
//   exit N            ends with code N
#include <windows.h>
// shellapi.h builds on windows.h.
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/child_process.hpp"

namespace {

void put(HANDLE to, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        if (!WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr))
            std::exit(90);
        bytes.remove_prefix(wrote);
    }
}

void flood(HANDLE to, long long count) {
    std::string block(65536, 'x');
    while (count > 0) {
        auto n = std::min<long long>(count, static_cast<long long>(block.size()));
        put(to, std::string_view(block).substr(0, static_cast<std::size_t>(n)));
        count -= n;
    }
}

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

}  // namespace

// The arguments as the parent wrote them, in UTF-8: main's are in the ANSI code page.
std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        arg.pop_back();  // the terminating zero
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

int main() {
    std::vector<std::string> argv = arguments();
    int argc = static_cast<int>(argv.size());
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    for (int i = 1; i < argc; ++i) {
        std::string_view step = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1].c_str() : "";
        if (step == "echo") {
            put(out, std::string(arg) + "\n"), ++i;
        } else if (step == "err") {
            put(err, arg), ++i;
        } else if (step == "flood-out" || step == "flood-err") {
            flood(step == "flood-out" ? out : err, std::atoll(arg)), ++i;
        } else if (step == "count-stdin") {
            HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
            std::uint64_t count = 0, hash = 14695981039346656037ull;
            char buffer[65536];
            DWORD got = 0;
            while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                count += got;
                for (DWORD b = 0; b < got; ++b)
                    hash = (hash ^ static_cast<unsigned char>(buffer[b])) * 1099511628211ull;
            }
            put(out, std::to_string(count) + " " + std::to_string(hash) + "\n");
        } else if (step == "spawn-sleeper") {
            std::wstring line = L"\"" + own_path() + L"\" sleep";
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &info))
                return 91;
            std::ofstream(arg) << GetCurrentProcessId() << " " << info.dwProcessId << "\n";
            ++i;
        } else if (step == "hold-child") {
            auto child = talvio::ChildProcess::start({own_path(), {"sleep"}});
            if (!child) return 92;
            std::ofstream(arg) << GetProcessId(GetCurrentProcess()) << " " << child->pid() << "\n";
            ++i;
        } else if (step == "sleep") {
            Sleep(INFINITE);
        } else if (step == "exit") {
            return std::atoi(arg);
        } else {
            return 93;
        }
    }
    return 0;
}
