/*
 * Runs programs for tests and collects their output and exit code. The constructor spawns the
 * process with its output going to memory files, wait() watches a pidfd until the end or the
 * deadline, then reaps the process and reads the files. While pid_ is positive the process still
 * has to be reaped, and the destructor kills it if nobody waited. The last two functions deal with
 * processes whose own parent has gone: become_subreaper() has to come first, so that they pass to
 * this process and can be collected.
 */
#include "child_process.hpp"

#include "processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace talvio::sim_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives this process's environment with the changes applied; a change without a value removes the
// variable. The text is split at the first "=", so "A=b=c" is A with the value "b=c".
std::vector<std::string> environment_with(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : vars) list.push_back(name + "=" + value);
    return list;
}

// The pointers lead into the given strings, which must stay alive and unchanged while the list is
// in use. The null at the end is how the spawned program finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (auto& s : strings) list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // The child writes through a copy of this descriptor and shares its file position, which
        // is left at the end. Reading at an explicit offset starts at 0 regardless.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// Waits for the pidfd to become readable (the process ended) until the deadline.
bool wait_readable(int pidfd, Clock::time_point until) {
    for (;;) {
        // Worked out anew each round, so a signal that interrupts poll does not extend the
        // deadline. Less than a whole millisecond rounds down to 0 and counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{pidfd, POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) fail("poll");
    }
}

std::vector<pid_t> our_children() {
    std::vector<pid_t> children;
    std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Processes are the entries of /proc whose names are all digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends meanwhile reads as empty.
        std::string stat = read_proc_file(entry.path() / "stat");
        // "pid (comm) state ppid ..." and comm may hold spaces or parentheses.
        auto close = stat.rfind(')');
        // Searching from the back finds the end of the name even in "12 (a) b) S 7", where " S 7"
        // is left to read. An empty text ends here too.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const ChildInput& input) {
    // Files in memory rather than pipes: nobody reads while the child runs, and a full pipe would
    // block it. Close-on-exec keeps these descriptors out of the child, which gets only the copies
    // made by dup2.
    out_fd_ = ::memfd_create("child-stdout", MFD_CLOEXEC);
    err_fd_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    if (out_fd_ < 0 || err_fd_ < 0) fail("memfd_create");
    int pipe_ends[2] = {-1, -1};
    if (input.pipe) {
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) fail("pipe2");
        in_fd_ = pipe_ends[1];
        ::signal(SIGPIPE, SIG_IGN);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A pipe takes precedence over a file, and with neither the child reads from /dev/null and
    // meets the end at once.
    if (input.pipe)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                         input.file.empty() ? "/dev/null" : input.file.c_str(),
                                         O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fd_, STDERR_FILENO);
    // Copies, because the argument list needs writable pointers. They have to live until
    // posix_spawn returns.
    auto args = argv;
    auto vars = environment_with(env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(vars);
    // The first argument is used as a path and not searched for in PATH, so argv must not be
    // empty.
    int error = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                              env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // With this end closed here, the child's copy is the one that counts: once the child is gone,
    // a write fails instead of filling a pipe nobody reads.
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno, where fail() looks for it.
        errno = error;
        fail("posix_spawn " + args[0]);
    }
    pidfd_ = open_pidfd(pid_);
    if (pidfd_ < 0) fail("pidfd_open");
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      in_fd_(other.in_fd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_) {
    // The moved-from object must own nothing, or its destructor would kill the process and close
    // the descriptors now held here.
    other.pid_ = -1;
    other.pidfd_ = other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
}

// Writes until all bytes are taken, as one write may accept only part of them. It blocks while the
// pipe is full. Since the constructor ignores SIGPIPE, a child that has closed its input shows up
// as false rather than ending this process.
bool Child::write_input(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Lets the child see the end of its input once it has read what is left. Calling it again does
// nothing.
void Child::close_input() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

void Child::kill() {
    // Sends the signal but leaves the reaping to wait() or the destructor. The check matters
    // because kill() with -1 would signal every process this one may signal.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Child::~Child() {
    // Still set when wait() did not finish; without waitpid the killed child would stay behind as
    // a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {pidfd_, in_fd_, out_fd_, err_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

// To be called once: afterwards pid_ is -1, which waitpid takes to mean whichever child ends next.
ChildResult Child::wait(std::chrono::milliseconds deadline) {
    ChildResult result;
    if (!wait_readable(pidfd_, Clock::now() + deadline)) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    // The number may be given to another process once reaped, so the destructor must no longer
    // signal it.
    pid_ = -1;
    // A child ended by a signal, as after a missed deadline, has no exit code, and the field keeps
    // its initial value.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = read_all(out_fd_);
    result.err = read_all(err_fd_);
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env) {
    return Child(argv, env).wait();
}

void become_subreaper() {
    // Orphaned descendants now pass to this process instead of init, which is what makes them show
    // up in our_children().
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("prctl");
}

// Collects each child found when it starts and returns how many had to be killed. That includes
// children a Child object still owns, so those should be waited for first.
int reap_adopted_children(std::chrono::milliseconds deadline) {
    // One deadline for all: time spent on one child is gone for the next.
    auto until = Clock::now() + deadline;
    int killed = 0;
    for (pid_t pid : our_children()) {
        int pidfd = open_pidfd(pid);
        if (pidfd >= 0) {
            if (!wait_readable(pidfd, until)) {
                ::kill(pid, SIGKILL);
                ++killed;
            }
            ::close(pidfd);
        }
        ::waitpid(pid, nullptr, 0);
    }
    return killed;
}

}  // namespace talvio::sim_testing
