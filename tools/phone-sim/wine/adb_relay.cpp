// The phone simulator's adb as a Windows program, for Talvio's Windows build under Wine. Wine can
// start a Linux program but gives its Windows parent neither a process handle to wait on nor the
// program's output, so this stand-in relays instead: it hands its arguments and standard input to
// the simulator's relay on this computer (TALVIO_ADB_RELAY=<port> on 127.0.0.1), which runs the
// Linux simulator's adb with them, and it gives back that adb's standard output, standard error
// and exit status as its own. Ended from outside (a job closed), it drops the connection, and the
// relay ends the Linux adb with everything it started.
//
// Frames both ways: a kind byte, a u32 little-endian length, the payload.
//   to the relay:   'A' {"args": [...], "cwd": "<Linux folder>"}, 'I' input, 'E' end of input
//   from the relay: 'O' output, 'R' error output, 'X' exit status (i32 little-endian)
#include <winsock2.h>
// windows.h after winsock2.h, which it would otherwise pull in its old form.
#include <shellapi.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(std::string_view text) {
    std::string line = "adb relay: " + std::string(text) + "\n";
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &wrote,
              nullptr);
    ExitProcess(1);
}

std::string utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Wine's own export: the Linux name of a Windows path, or null outside Wine.
using UnixNameFn = char*(__cdecl*)(const wchar_t*);

UnixNameFn unix_name_fn() {
    static UnixNameFn fn = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    return fn;
}

std::string unix_path(const std::wstring& windows_path) {
    UnixNameFn fn = unix_name_fn();
    if (!fn) fail("not running under Wine, which this stand-in needs");
    char* name = fn(windows_path.c_str());
    if (!name) return utf8(windows_path);
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Local files in the arguments (`push C:\...\server`) are named as the Linux adb sees them.
bool is_windows_path(std::wstring_view word) {
    return word.size() >= 3 &&
           ((word[0] >= L'A' && word[0] <= L'Z') || (word[0] >= L'a' && word[0] <= L'z')) &&
           word[1] == L':' && (word[2] == L'\\' || word[2] == L'/');
}

class Link {
  public:
    explicit Link(SOCKET socket) : socket_(socket) {}

    void send(char kind, std::string_view payload) {
        std::string frame(5, '\0');
        frame[0] = kind;
        auto n = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        frame.append(payload);
        std::lock_guard lock(mutex_);
        for (std::string_view rest = frame; !rest.empty();) {
            int sent = ::send(socket_, rest.data(), static_cast<int>(rest.size()), 0);
            if (sent <= 0) fail("the relay went away");
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Fills `out` with exactly its size; false when the relay closed first.
    bool read_exact(char* out, std::size_t size) {
        while (size > 0) {
            int got = ::recv(socket_, out, static_cast<int>(size), 0);
            if (got <= 0) return false;
            out += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    SOCKET socket_;
    std::mutex mutex_;
};

void put(HANDLE to, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        // A reader that went away loses the rest, as with a real adb's closed pipe.
        if (!WriteFile(to, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr)) return;
        bytes.remove_prefix(wrote);
    }
}

}  // namespace

int main() {
    wchar_t port_text[16] = {};
    DWORD length = GetEnvironmentVariableW(L"TALVIO_ADB_RELAY", port_text, 16);
    if (length == 0 || length >= 16) fail("TALVIO_ADB_RELAY does not name the relay's port");
    int port = _wtoi(port_text);
    if (port <= 0 || port > 65535) fail("TALVIO_ADB_RELAY does not name the relay's port");

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("Winsock did not start");
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket == INVALID_SOCKET ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("cannot reach the relay on port " + std::to_string(port));
    Link link(socket);

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) {
        std::wstring word = argv[i];
        args.push_back(is_windows_path(word) ? unix_path(word) : utf8(word));
    }
    wchar_t cwd[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    link.send('A', nlohmann::json{{"args", args}, {"cwd", unix_path(cwd)}}.dump());

    // Standard input goes on as it comes, until its end; the thread ends with the process.
    std::thread([&link] {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        std::vector<char> buffer(65536);
        DWORD got = 0;
        while (in != nullptr && in != INVALID_HANDLE_VALUE &&
               ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
               got > 0)
            link.send('I', std::string_view(buffer.data(), got));
        link.send('E', {});
    }).detach();

    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    std::string payload;
    for (;;) {
        char head[5];
        if (!link.read_exact(head, sizeof head)) fail("the relay closed before adb ended");
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(head[1 + i])) << (8 * i);
        payload.resize(n);
        if (!link.read_exact(payload.data(), n)) fail("the relay closed before adb ended");
        if (head[0] == 'O') {
            put(out, payload);
        } else if (head[0] == 'R') {
            put(err, payload);
        } else if (head[0] == 'X' && n == 4) {
            std::int32_t status = 0;
            for (int i = 0; i < 4; ++i)
                status |= static_cast<std::int32_t>(static_cast<unsigned char>(payload[i]))
                          << (8 * i);
            ExitProcess(static_cast<UINT>(status));
        } else {
            fail("the relay sent a frame of an unknown kind");
        }
    }
}
