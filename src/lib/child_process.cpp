#include "lib/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;
#endif

namespace talvio {

namespace {

using Clock = std::chrono::steady_clock;

// When a run with this deadline must be over; none for one too far away to reach.
std::optional<Clock::time_point> end_of(std::chrono::milliseconds deadline) {
    auto now = Clock::now();
    if (deadline >=
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return std::nullopt;
    return now + deadline;
}

}  // namespace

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

struct SpawnOptions {
    bool null_stdin = false;
    int stdin_fd = -1;       // the read end of a pipe for the child's input
    bool own_group = false;  // the child leads a new process group
};

std::expected<Spawned, std::string> spawn(const ProcessSpec& command, SpawnOptions options) {
    Pipe out, err;
    if (!open_pipe(out) || !open_pipe(err)) return std::unexpected(system_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, 0);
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
    short flags = POSIX_SPAWN_SETSIGDEF | close_flag;
    if (options.own_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(system_text(spawned));
    return Spawned{pid, std::exchange(out.read, -1), std::exchange(err.read, -1)};
}

// Reads both output streams until they close, the limits are passed or `stop_fd` turns readable,
// then ends the child's group if it was cut short and waits for the child.
ProcessOutput drain_and_wait(const Spawned& child, const RunLimits& limits, int stop_fd = -1) {
    auto until = end_of(limits.deadline);
    ProcessOutput result;
    pollfd fds[3] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[16384];
    while (open > 0 && result.ended == RunEnd::exited) {
        int timeout = -1;
        if (until) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            if (left.count() <= 0) {
                result.ended = RunEnd::deadline;
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            result.ended = RunEnd::stopped;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                std::size_t kept = result.out.size() + result.err.size();
                std::size_t room = limits.output_cap - kept;
                sinks[i]->append(buffer, std::min(static_cast<std::size_t>(got), room));
                if (static_cast<std::size_t>(got) > room) {
                    result.ended = RunEnd::output_cap;
                    break;
                }
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;  // closed: poll skips negative descriptors
                --open;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) ::close(fds[i].fd);
    // The group's id is the child's, which stays ours until it is waited for below.
    if (result.ended != RunEnd::exited) ::kill(-child.pid, SIGKILL);

    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.exit_code = -1;
            return result;
        }
    }
    result.exit_code = exit_code_of(status);
    return result;
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& command,
                                                     const RunLimits& limits) {
    auto child = spawn(command, {.null_stdin = true, .own_group = true});
    if (!child) return std::unexpected(child.error());
    return drain_and_wait(*child, limits);
}

struct FedRun::State {
    int input = -1;  // the write end of the child's input pipe
    Pipe stop;       // a byte written here ends the run
    std::thread reader;
    ProcessOutput output;
};

std::expected<std::unique_ptr<FedRun>, std::string> FedRun::start(const ProcessSpec& command,
                                                                  const RunLimits& limits) {
    auto state = std::make_unique<State>();
    Pipe input;
    if (!open_pipe(input) || !open_pipe(state->stop)) return std::unexpected(system_text(errno));
    auto child = spawn(command, {.stdin_fd = input.read, .own_group = true});
    if (!child) return std::unexpected(child.error());
    state->input = std::exchange(input.write, -1);
    ::fcntl(state->input, F_SETFL, ::fcntl(state->input, F_GETFL) | O_NONBLOCK);
    state->reader = std::thread([state = state.get(), child = *child, limits] {
        state->output = drain_and_wait(child, limits, state->stop.read);
    });
    return std::unique_ptr<FedRun>(new FedRun(std::move(state)));
}

FedRun::FedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}

FedRun::~FedRun() {
    if (state_->reader.joinable()) {
        stop();
        state_->reader.join();
    }
    if (state_->input >= 0) ::close(state_->input);
}

namespace {

// A write to a pipe whose reader has gone raises SIGPIPE, which would end a process that does not
// ignore it: hold the signal back on this thread and take it off again.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t put = ::write(fd, data, size);
    int error = errno;
    if (put < 0 && error == EPIPE) {
        timespec now{0, 0};
        while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return put;
}

}  // namespace

std::expected<void, std::string> FedRun::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // Waits on the stop pipe too: a process the child started may still hold the input open
        // after the child was ended, and then the pipe never reports a gone reader.
        pollfd ready[2] = {{state_->input, POLLOUT, 0}, {state_->stop.read, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (ready[1].revents != 0) return std::unexpected("The program was stopped.");
        ssize_t put = write_without_sigpipe(state_->input, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(system_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return {};
}

ProcessOutput FedRun::finish() {
    if (state_->input >= 0) ::close(std::exchange(state_->input, -1));
    if (state_->reader.joinable()) state_->reader.join();
    return state_->output;
}

void FedRun::stop() {
    char byte = 1;
    (void)!::write(state_->stop.write, &byte, 1);
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& command) {
    auto spawned = spawn(command, {});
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
    // Without the line end and full stop, as the text goes into a sentence of ours.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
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

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    HANDLE handle_ = nullptr;
};

// Every child joins this job, and the system closes its only handle when Talvio ends, however it
// ends: that ends every child still running (the phone's server, an adb server adb started).
HANDLE application_job() {
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        }
        return made;
    }();
    return job;
}

// Both ends of a pipe to or from a child: the child's is inheritable, ours is not.
struct PipeEnds {
    Handle ours, theirs;
};

enum class Flow { from_child, to_child };

// With `overlapped`, our end is a named pipe's server end opened for overlapped I/O, so that one
// thread can wait for it together with a stop and a deadline. The child's end is a plain one.
std::expected<PipeEnds, std::string> make_pipe(Flow flow, bool overlapped) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    PipeEnds ends;
    if (!overlapped) {
        HANDLE read, write;
        if (!CreatePipe(&read, &write, &inherit, 0))
            return std::unexpected(system_text(GetLastError()));
        Handle read_end(read), write_end(write);
        ends.ours = std::move(flow == Flow::from_child ? read_end : write_end);
        ends.theirs = std::move(flow == Flow::from_child ? write_end : read_end);
        SetHandleInformation(ends.ours.get(), HANDLE_FLAG_INHERIT, 0);
        return ends;
    }
    static std::atomic<unsigned long> serial{0};
    std::wstring name = L"\\\\.\\pipe\\talvio-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(serial++);
    DWORD access = (flow == Flow::from_child ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                   FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    ends.ours = Handle(CreateNamedPipeW(name.c_str(), access,
                                        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        64 * 1024, 64 * 1024, 0, nullptr));
    if (!ends.ours) return std::unexpected(system_text(GetLastError()));
    ends.theirs =
        Handle(CreateFileW(name.c_str(), flow == Flow::from_child ? GENERIC_WRITE : GENERIC_READ, 0,
                           &inherit, OPEN_EXISTING, 0, nullptr));
    if (!ends.theirs) return std::unexpected(system_text(GetLastError()));
    return ends;
}

// A started child with our ends of its output pipes. `job` is the run's own job when it has one,
// which plays the part of a process group: ending it ends whatever the child started.
struct Spawned {
    Handle process;
    Handle job;
    Handle out, err;
};

enum class Input { inherited, empty, pipe };

struct SpawnOptions {
    Input input = Input::inherited;
    HANDLE input_pipe = nullptr;  // the child's end, for Input::pipe
    bool own_job = false;
    bool overlapped = false;  // our ends of the output pipes
};

std::expected<Spawned, std::string> spawn(const ProcessSpec& command, SpawnOptions options) {
    auto out = make_pipe(Flow::from_child, options.overlapped);
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe(Flow::from_child, options.overlapped);
    if (!err) return std::unexpected(err.error());

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle input;
    if (options.input == Input::pipe) {
        HANDLE copy;
        if (DuplicateHandle(GetCurrentProcess(), options.input_pipe, GetCurrentProcess(), &copy, 0,
                            TRUE, DUPLICATE_SAME_ACCESS))
            input = Handle(copy);
    } else if (options.input == Input::inherited) {
        HANDLE ours = GetStdHandle(STD_INPUT_HANDLE), copy;
        if (ours && ours != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS))
            input = Handle(copy);
    }
    // Without an input of our own to pass on, the child reads the null device.
    if (!input)
        input = Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
    if (!input) return std::unexpected(system_text(GetLastError()));

    // Only the standard handles go to the child, whatever else this process lets children inherit.
    HANDLE standard[3] = {input.get(), out->theirs.get(), err->theirs.get()};
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_storage(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
        return std::unexpected(system_text(GetLastError()));
    UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, standard,
                              sizeof standard, nullptr, nullptr);

    std::wstring line = quote(command.program.wstring());
    for (const std::string& arg : command.args) line += L" " + quote(widen(arg));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out->theirs.get();
    startup.StartupInfo.hStdError = err->theirs.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    // Started suspended so that it is in the jobs before it can start anything of its own.
    BOOL started =
        CreateProcessW(command.program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                           EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &startup.StartupInfo, &info);
    DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) return std::unexpected(system_text(start_error));
    Spawned child{Handle(info.hProcess), {}, std::move(out->ours), std::move(err->ours)};
    Handle thread(info.hThread);
    if (HANDLE job = application_job()) AssignProcessToJobObject(job, child.process.get());
    if (options.own_job) {
        // Nested in the application's job, so that the run can be ended on its own.
        child.job = Handle(CreateJobObjectW(nullptr, nullptr));
        if (child.job && !AssignProcessToJobObject(child.job.get(), child.process.get()))
            child.job.reset();
    }
    ResumeThread(thread.get());
    return child;
}

// A read of one output pipe that may be under way.
struct PendingRead {
    PendingRead(HANDLE from, std::string* into) : pipe(from), sink(into) {}
    HANDLE pipe;
    std::string* sink;
    Handle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED io{};
    char buffer[16384];
    bool open = true, reading = false;
};

// Reads both output streams until they close, the limits are passed or `stop` is set, then ends
// the child's job if it was cut short and waits for the child.
ProcessOutput drain_and_wait(Spawned& child, const RunLimits& limits, HANDLE stop = nullptr) {
    auto until = end_of(limits.deadline);
    ProcessOutput result;
    PendingRead reads[2] = {{child.out.get(), &result.out}, {child.err.get(), &result.err}};
    // Keeps what came, up to the cap; false once the cap is passed.
    auto keep = [&](PendingRead& read, DWORD got) {
        std::size_t room = limits.output_cap - (result.out.size() + result.err.size());
        read.sink->append(read.buffer, std::min<std::size_t>(got, room));
        if (got <= room) return true;
        result.ended = RunEnd::output_cap;
        return false;
    };
    // Starts a read on each open stream, taking in whatever is there already.
    auto start_reads = [&] {
        for (PendingRead& read : reads) {
            while (read.open && !read.reading && result.ended == RunEnd::exited) {
                read.io = OVERLAPPED{};
                read.io.hEvent = read.done.get();
                DWORD got = 0;
                if (ReadFile(read.pipe, read.buffer, sizeof read.buffer, &got, &read.io)) {
                    keep(read, got);
                } else if (GetLastError() == ERROR_IO_PENDING) {
                    read.reading = true;
                } else {
                    read.open = false;  // the child's end closed
                }
            }
        }
    };
    while (result.ended == RunEnd::exited) {
        start_reads();
        if (result.ended != RunEnd::exited || (!reads[0].open && !reads[1].open)) break;
        HANDLE waits[3];
        PendingRead* waited[3] = {};
        DWORD count = 0;
        for (PendingRead& read : reads)
            if (read.reading) waited[count] = &read, waits[count++] = read.done.get();
        if (stop) waits[count++] = stop;
        DWORD timeout = INFINITE;
        if (until) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            if (left.count() <= 0) {
                result.ended = RunEnd::deadline;
                break;
            }
            timeout = static_cast<DWORD>(std::min<long long>(left.count(), 60'000));
        }
        DWORD woke = WaitForMultipleObjects(count, waits, FALSE, timeout);
        if (woke == WAIT_TIMEOUT) continue;
        if (woke >= WAIT_OBJECT_0 + count) break;
        PendingRead* read = waited[woke - WAIT_OBJECT_0];
        if (!read) {
            result.ended = RunEnd::stopped;
            break;
        }
        DWORD got = 0;
        read->reading = false;
        if (GetOverlappedResult(read->pipe, &read->io, &got, FALSE))
            keep(*read, got);
        else
            read->open = false;
    }
    for (PendingRead& read : reads) {
        if (!read.reading) continue;
        DWORD got;
        CancelIoEx(read.pipe, &read.io);
        GetOverlappedResult(read.pipe, &read.io, &got, TRUE);  // the buffer is in use until then
    }
    child.out.reset();
    child.err.reset();
    if (result.ended != RunEnd::exited) {
        if (child.job)
            TerminateJobObject(child.job.get(), 1);
        else
            TerminateProcess(child.process.get(), 1);
    }
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.process.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace

std::expected<ProcessOutput, std::string> run_to_end(const ProcessSpec& command,
                                                     const RunLimits& limits) {
    auto child = spawn(command, {.input = Input::empty, .own_job = true, .overlapped = true});
    if (!child) return std::unexpected(child.error());
    return drain_and_wait(*child, limits);
}

struct FedRun::State {
    Handle input;  // our end of the child's input pipe, overlapped
    Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set: the run is to end
    Handle written{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::thread reader;
    ProcessOutput output;
};

std::expected<std::unique_ptr<FedRun>, std::string> FedRun::start(const ProcessSpec& command,
                                                                  const RunLimits& limits) {
    auto state = std::make_unique<State>();
    if (!state->stop || !state->written) return std::unexpected(system_text(GetLastError()));
    auto input = make_pipe(Flow::to_child, true);
    if (!input) return std::unexpected(input.error());
    auto child = spawn(command, {.input = Input::pipe,
                                 .input_pipe = input->theirs.get(),
                                 .own_job = true,
                                 .overlapped = true});
    if (!child) return std::unexpected(child.error());
    input->theirs.reset();  // the child holds it now; its end of input comes when ours closes
    state->input = std::move(input->ours);
    state->reader = std::thread(
        [state = state.get(), limits](Spawned child) {
            state->output = drain_and_wait(child, limits, state->stop.get());
        },
        std::move(*child));
    return std::unique_ptr<FedRun>(new FedRun(std::move(state)));
}

FedRun::FedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}

FedRun::~FedRun() {
    if (state_->reader.joinable()) {
        stop();
        state_->reader.join();
    }
}

std::expected<void, std::string> FedRun::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (WaitForSingleObject(state_->stop.get(), 0) == WAIT_OBJECT_0)
            return std::unexpected("The program was stopped.");
        if (!state_->input) return std::unexpected(system_text(ERROR_INVALID_HANDLE));
        OVERLAPPED io{};
        io.hEvent = state_->written.get();
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(state_->input.get(), bytes.data(), size, nullptr, &io)) {
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) return std::unexpected(system_text(error));
            // Waits on the stop too: a process the child started may still hold the input open
            // after the child was ended, and then the write never fails by itself.
            HANDLE waits[2] = {state_->written.get(), state_->stop.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                DWORD ignored;
                CancelIoEx(state_->input.get(), &io);
                GetOverlappedResult(state_->input.get(), &io, &ignored, TRUE);
                return std::unexpected("The program was stopped.");
            }
        }
        DWORD put = 0;
        if (!GetOverlappedResult(state_->input.get(), &io, &put, TRUE))
            return std::unexpected(system_text(GetLastError()));
        bytes = bytes.subspan(put);
    }
    return {};
}

ProcessOutput FedRun::finish() {
    state_->input.reset();
    if (state_->reader.joinable()) state_->reader.join();
    return state_->output;
}

void FedRun::stop() {
    SetEvent(state_->stop.get());
}

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& command) {
    auto spawned = spawn(command, {});
    if (!spawned) return std::unexpected(spawned.error());
    // The readers take C runtime descriptors, as on other systems.
    int out =
        _open_osfhandle(reinterpret_cast<intptr_t>(spawned->out.get()), _O_RDONLY | _O_BINARY);
    if (out >= 0) spawned->out.release();
    int err =
        _open_osfhandle(reinterpret_cast<intptr_t>(spawned->err.get()), _O_RDONLY | _O_BINARY);
    if (err >= 0) spawned->err.release();
    ChildProcess child;
    child.process_ = spawned->process.release();
    child.pid_ = static_cast<long>(GetProcessId(child.process_));
    child.stdout_ = out;
    child.stderr_ = err;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        std::swap(pid_, other.pid_);
        std::swap(process_, other.process_);
        std::swap(stdout_, other.stdout_);
        std::swap(stderr_, other.stderr_);
        std::swap(status_, other.status_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (stdout_ >= 0) _close(stdout_);
    if (stderr_ >= 0) _close(stderr_);
    // A child still running stays in the application's job, which ends it with Talvio.
    if (process_) CloseHandle(process_);
}

int ChildProcess::take_stdout() {
    return std::exchange(stdout_, -1);
}
int ChildProcess::take_stderr() {
    return std::exchange(stderr_, -1);
}

std::optional<int> ChildProcess::try_wait() {
    if (status_ || !process_) return status_;
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        status_ = static_cast<int>(code);
    }
    return status_;
}

void ChildProcess::kill() {
    if (process_ && !status_) TerminateProcess(process_, 1);
}

// A program without a console window has no gentle way to be asked to end.
void ChildProcess::terminate() {
    kill();
}

int ChildProcess::wait() {
    if (status_ || !process_) return status_.value_or(-1);
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return *status_;
}

#endif

}  // namespace talvio
