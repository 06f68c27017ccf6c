/*
 * Collects the phone server's output and keeps its latest lines. Each pipe has a detached thread
 * with its own LineSplitter, which cuts the chunks into lines; these are echoed and added to the
 * shared ServerLog. enrich later picks the error lines out of it to extend a message. The count of
 * running readers has its own mutex, so waiting for the pipes to be read out does not block the
 * log.
 */
#include "session/server_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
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
    // A lock error counts as having no matching lines, so the caller still gets its own message.
    if (!matching || matching->empty()) return message;
    std::string out = message;
    for (const std::string& line : *matching) out += "\n" + line;
    return out;
}

void ServerLog::reader_started() {
    std::lock_guard lock(readers_mutex_);
    ++readers_;
}

void ServerLog::reader_ended() {
    {
        std::lock_guard lock(readers_mutex_);
        --readers_;
    }
    readers_changed_.notify_all();
}

bool ServerLog::wait_read_out(std::chrono::milliseconds wait) {
    std::unique_lock lock(readers_mutex_);
    // True at once if no reader was started, false if the time runs out first.
    return readers_changed_.wait_for(lock, wait, [this] { return readers_ <= 0; });
}

void LineSplitter::feed(std::string_view bytes, const Deliver& deliver) {
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view part = bytes.substr(0, end);
        // `pending_` never grows past kMaxLine, so this cannot wrap. With 65530 bytes pending and
        // 10 more arriving, 6 are kept and the line is marked as cut.
        std::size_t room = kMaxLine - pending_.size();
        if (part.size() > room) cut_ = true;
        pending_.append(part.substr(0, std::min(part.size(), room)));
        if (end == std::string_view::npos) return;
        std::string line = std::exchange(pending_, {});
        // In a cut line the last kept byte is not the one before the line feed, so a "\r" there is
        // content and stays.
        if (!cut_ && line.ends_with('\r')) line.pop_back();
        cut_ = false;
        // Converted only as a whole line, so a character split between two reads is joined first.
        deliver(utf8_lossy(line));
        bytes.remove_prefix(end + 1);
    }
}

void LineSplitter::finish(const Deliver& deliver) {
    if (pending_.empty() && !cut_) return;
    feed("\n", deliver);
}

namespace {

// Reads lines from the pipe until it ends or fails: the server must never find its output closed.
void read_lines(int fd, std::shared_ptr<ServerLog> log) {
    std::vector<char> buffer(8192);
    LineSplitter lines;
    auto deliver = [&](std::string line) {
        std::fprintf(stderr, "[server] %s\n", line.c_str());
        log->append(std::move(line));
    };
    while (true) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)), deliver);
    }
    lines.finish(deliver);
    ::close(fd);
    // Comes after the last line is in the log, so wait_read_out cannot report success while that
    // line is missing.
    log->reader_ended();
}

}  // namespace

std::shared_ptr<ServerLog> start_server_log(int stdout_fd, int stderr_fd) {
    auto log = std::make_shared<ServerLog>();
    for (int fd : {stdout_fd, stderr_fd}) {
        if (fd < 0) continue;
        // Counted before the thread starts; otherwise a wait right after this function could see
        // zero readers and return too early.
        log->reader_started();
        std::thread(read_lines, fd, log).detach();
    }
    return log;
}

}  // namespace talvio
