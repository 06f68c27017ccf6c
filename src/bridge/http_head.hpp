#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// What the bridge accepts of an HTTP request head, as pure functions over its bytes: the bridge
// reads each head itself, as it arrives, and refuses before anything else looks at it a head
// that is too long, a body (the page sends none, but for posted calls), or a Host other than
// 127.0.0.1:<port> (a page of another site whose name was pointed at this computer).
namespace talvio::http_head {

// A browser's request head is a few hundred bytes; cookies that other programs on 127.0.0.1 set
// come along, so leave room.
inline constexpr std::size_t kMaxHead = 32 * 1024;
// The page sends no request bodies over HTTP, but for posted calls.
inline constexpr std::uint64_t kMaxBody = 4 * 1024;
// A posted call carries one piece of a file the page sends, of 1 MiB.
inline constexpr std::uint64_t kMaxCallBody = 2 * 1024 * 1024;

// A request turned away by its head, answered with plain text and the connection's end.
struct Refusal {
    int status;
    std::string reason;
    std::string text;  // without the final newline
};

struct Head {
    std::uint64_t body = 0;
    bool upgrade = false;
    // For a posted call (`POST /call/<command>?secret=<hex>`): the command it names.
    std::optional<std::string> call;
    std::string secret;
    std::string origin;  // empty when the request had none
};

// Checks a complete request head: the request line and header lines up to the empty line.
std::expected<Head, Refusal> check_head(std::string_view bytes, std::string_view own_host);

// The whole answer to a refusal: status line, plain-text headers saying the connection closes,
// and the text.
std::string refusal_answer(const Refusal& refusal);

// The reason phrase the bridge sends with a status.
std::string_view reason(int status);

// The first value of `name` in a request target's query, percent-decoded; empty when absent.
std::string query_value(std::string_view target, std::string_view name);

// A request target's path, without its query.
std::string_view target_path(std::string_view target);

// A window's name as the shell gives it ("main", "mirror-3"); anything else names no window.
std::string window_name(std::string_view name);

}  // namespace talvio::http_head
