// Request heads as the bridge gathers them: the request line and header lines up to the empty
// line, at most 32 KiB.

#include <algorithm>
#include <cstdint>
#include <string>

#include "bridge/http_head.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace talvio;

constexpr std::string_view kHost = "127.0.0.1:8080";

bool window_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > http_head::kMaxHead) return 0;
    std::string_view bytes = fuzz::text_of(data, size);
    auto head = http_head::check_head(bytes, kHost);
    if (!head) {
        const http_head::Refusal& refusal = head.error();
        FUZZ_CHECK(refusal.status >= 400 && refusal.status < 500);
        FUZZ_CHECK(!refusal.text.empty() && !refusal.reason.empty());
        // The answer says exactly how long its text is, and that the connection ends.
        std::string answer = http_head::refusal_answer(refusal);
        std::size_t end = answer.find("\r\n\r\n");
        FUZZ_CHECK(end != std::string::npos);
        FUZZ_CHECK(answer.find("Content-Length: " + std::to_string(refusal.text.size() + 1)) < end);
        FUZZ_CHECK(answer.find("Connection: close\r\n") < end);
        FUZZ_CHECK(answer.substr(end + 4) == refusal.text + "\n");
    } else {
        // Nothing past the bounds gets through, and only a head that names this host.
        FUZZ_CHECK(head->body <= (head->call ? http_head::kMaxCallBody : http_head::kMaxBody));
        FUZZ_CHECK(bytes.find(kHost) != std::string_view::npos);
        FUZZ_CHECK(!(head->call && head->upgrade));
    }
    // Whatever the address holds, a window name is the shell's kind or nothing.
    std::string window = http_head::window_name(http_head::query_value(bytes, "window"));
    FUZZ_CHECK(window.size() <= 32 && std::ranges::all_of(window, window_character));
    FUZZ_CHECK(http_head::target_path(bytes).find('?') == std::string_view::npos);
    return 0;
}
