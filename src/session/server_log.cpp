#include "session/server_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/text.hpp"

namespace talvio {

void ServerLog::append(std::string line) {
    (void)lines_.with([&](std::deque<std::string>& lines) {
        lines.push_back(std::move(line));
        if (lines.size() > kLines) lines.pop_front();
    });
}

std::string ServerLog::enrich(const std::string& message) {
    auto matching = lines_.with([](std::deque<std::string>& lines) {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.find("ERROR") != std::string::npos ||
                line.find("Exception") != std::string::npos)
                found.push_back(line);
        return found;
    });
    if (!matching || matching->empty()) return message;
    std::string out = message;
    for (const std::string& line : *matching) out += "\n" + line;
    return out;
}

namespace {

// Reads lines from the pipe until it ends, fails, or brings a line that is not UTF-8.
void read_lines(int fd, std::shared_ptr<ServerLog> log) {
    std::vector<char> buffer(8192);
    std::string pending;
    auto deliver = [&](std::string line) {
        if (line.ends_with('\r')) line.pop_back();
        if (!is_utf8(line)) return false;
        std::fprintf(stderr, "[server] %s\n", line.c_str());
        log->append(std::move(line));
        return true;
    };
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0 && !pending.empty()) deliver(std::move(pending));
            break;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t start = 0, end;
        bool stop = false;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            if (!deliver(pending.substr(start, end - start))) {
                stop = true;
                break;
            }
            start = end + 1;
        }
        if (stop) break;
        pending.erase(0, start);
    }
    ::close(fd);
}

}  // namespace

std::shared_ptr<ServerLog> start_server_log(int stdout_fd, int stderr_fd) {
    auto log = std::make_shared<ServerLog>();
    for (int fd : {stdout_fd, stderr_fd})
        if (fd >= 0) std::thread(read_lines, fd, log).detach();
    return log;
}

}  // namespace talvio
