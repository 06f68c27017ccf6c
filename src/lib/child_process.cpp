#include "lib/child_process.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace talvio {

#ifndef _WIN32

namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
    int read = -1, write = -1;
    ~Pipe() { close_both(); }
    void close_both() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

bool open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read = fds[0];
    pipe.write = fds[1];
    return true;
}

// A started child with the read ends of its output pipes.
struct Spawned {
    pid_t pid;
    int out, err;
};

std::expected<Spawned, std::string> spawn(const ProcessSpec& command, bool null_stdin) {
    Pipe out, err;
    if (!open_pipe(out) || !open_pipe(err)) return std::unexpected(system_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    // Only the standard streams go to the child: whatever else this process holds without
    // close-on-exec (the web engine's sockets and shared memory, files opened by libraries) would
    // otherwise stay open in adb and in the server it leaves running after Talvio.
#ifdef __APPLE__
    short close_flag = POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addinherit_np(&actions, fd);
#else
    short close_flag = 0;
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    std::string program = command.program.string();
    std::vector<std::string> args = command.args;
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // Talvio ignores SIGPIPE; a child gets the default back, as a program expects.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | close_flag);

    pid_t pid;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(system_text(spawned));
    return Spawned{pid, std::exchange(out.read, -1), std::exchange(err.read, -1)};
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& command) {
    auto child = spawn(command, true);
    if (!child) return std::unexpected(child.error());

    ProcessOutput result;
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // closed: poll skips negative descriptors
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);

    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(system_text(errno));
    }
    result.exit_code = exit_code_of(status);
    return result;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& command) {
    auto spawned = spawn(command, false);
    if (!spawned) return std::unexpected(spawned.error());
    ChildProcess child;
    child.pid_ = spawned->pid;
    child.stdout_ = spawned->out;
    child.stderr_ = spawned->err;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        std::swap(pid_, other.pid_);
        std::swap(stdout_, other.stdout_);
        std::swap(stderr_, other.stderr_);
        std::swap(status_, other.status_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
    // Reap a child that ended meanwhile; one still running is left alone.
    if (pid_ > 0 && !status_) try_wait();
}

int ChildProcess::take_stdout() {
    return std::exchange(stdout_, -1);
}
int ChildProcess::take_stderr() {
    return std::exchange(stderr_, -1);
}

std::optional<int> ChildProcess::try_wait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == static_cast<pid_t>(pid_)) status_ = exit_code_of(status);
    return status_;
}

void ChildProcess::kill() {
    if (pid_ > 0 && !status_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

void ChildProcess::terminate() {
    if (pid_ > 0 && !status_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

int ChildProcess::wait() {
    if (status_ || pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
        if (errno != EINTR) {
            status_ = -1;
            return -1;
        }
    }
    status_ = exit_code_of(status);
    return *status_;
}

#else

namespace {

std::string system_text(DWORD error) {
    char* text = nullptr;
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = text ? text : "unknown error";
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Quotes one argument the way the C runtime splits a command line back into argv.
std::wstring quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (auto it = arg.begin();; ++it) {
        std::size_t slashes = 0;
        while (it != arg.end() && *it == L'\\') ++it, ++slashes;
        if (it == arg.end()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            out.append(slashes * 2 + 1, L'\\');
        } else {
            out.append(slashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& command) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0))
        return std::unexpected(system_text(GetLastError()));
    if (!CreatePipe(&err_read, &err_write, &inherit, 0))
        return std::unexpected(system_text(GetLastError()));
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    std::wstring command = quote(command.program.wstring());
    for (const std::string& arg : command.args) command += L" " + quote(widen(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION info{};
    BOOL started =
        CreateProcessW(command.program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    DWORD start_error = GetLastError();
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(null_in);
    if (!started) {
        CloseHandle(out_read);
        CloseHandle(err_read);
        return std::unexpected(system_text(start_error));
    }

    ProcessOutput result;
    auto drain = [](HANDLE pipe, std::string& sink) {
        char buffer[16384];
        DWORD got;
        while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
            sink.append(buffer, got);
    };
    std::thread err_reader(drain, err_read, std::ref(result.err));
    drain(out_read, result.out);
    err_reader.join();
    CloseHandle(out_read);
    CloseHandle(err_read);

    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    result.exit_code = static_cast<int>(code);
    return result;
}

#endif

}  // namespace talvio
