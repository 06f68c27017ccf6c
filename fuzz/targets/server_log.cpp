// The server's log lines: whatever the bytes and however they are cut into reads, the lines are
// the same, hold no line feed, are valid UTF-8 and stay within the line bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/text.hpp"
#include "session/server_log.hpp"

using talvio::LineSplitter;

namespace {

std::vector<std::string> split(std::string_view bytes, std::size_t step) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto deliver = [&](std::string line) { lines.push_back(std::move(line)); };
    for (std::size_t at = 0; at < bytes.size(); at += step)
        splitter.feed(bytes.substr(at, step), deliver);
    splitter.finish(deliver);
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 1 << 20) return 0;
    std::size_t step = data[0] % 64 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto whole = split(bytes, bytes.size() + 1);
    if (split(bytes, step) != whole) std::abort();
    for (const std::string& line : whole) {
        if (line.find('\n') != std::string::npos) std::abort();
        if (!talvio::is_utf8(line)) std::abort();
        if (line.size() > 3 * LineSplitter::kMaxLine) std::abort();  // U+FFFD takes three bytes
    }
    return 0;
}
