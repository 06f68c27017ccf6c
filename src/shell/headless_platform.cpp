/*
 * Stands in for a desktop by logging requested operations instead of performing them. Window,
 * clipboard and opener calls turn their arguments into JSON and pass through one function that
 * appends a line to a file. The mirror window calls fail instead, since there is no window to act
 * on.
 */
#include "shell/headless_platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvio {

std::expected<void, std::string> HeadlessPlatform::record(const char* op, Json args,
                                                          const std::string& window) {
    // Without a log path the operation counts as done and leaves no trace.
    if (log_path_.empty()) return {};
    Json line = Json::object();
    line["op"] = op;
    line["args"] = std::move(args);
    if (!window.empty()) line["window"] = window;
    // An indent of -1 keeps the record on one line, with line breaks inside strings escaped.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // Held from open to close, so that lines from concurrent calls on this object do not mix.
    std::lock_guard guard(mutex_);
#ifdef _WIN32
    std::FILE* file = std::fopen(log_path_.c_str(), "ab");
#else
    // Not inherited by the programs a session starts.
    std::FILE* file = std::fopen(log_path_.c_str(), "abe");
#endif
    if (!file) return std::unexpected(std::string(std::strerror(errno)));
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts too, because buffered bytes may fail only when flushed here.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, std::string> HeadlessPlatform::set_title(const std::string& window,
                                                             const std::string& title) {
    return record("window:set_title", {{"title", title}}, window);
}
std::expected<void, std::string> HeadlessPlatform::set_inner_size(const std::string& window,
                                                                  int width, int height) {
    return record("window:set_size", {{"width", width}, {"height", height}}, window);
}
std::expected<void, std::string> HeadlessPlatform::set_always_on_top(const std::string& window,
                                                                     bool on) {
    return record("window:set_always_on_top", {{"onTop", on}}, window);
}
std::expected<void, std::string> HeadlessPlatform::start_dragging(const std::string& window) {
    return record("window:start_dragging", Json::object(), window);
}
std::expected<void, std::string> HeadlessPlatform::toggle_maximize(const std::string& window) {
    return record("window:toggle_maximize", Json::object(), window);
}
std::expected<void, std::string> HeadlessPlatform::open_mirror_window(const std::string&,
                                                                      const std::string&) {
    // An error rather than a logged success, so the caller does not go on as if a window had
    // opened.
    return std::unexpected("Mirror windows need Talvio's own window.");
}
std::expected<void, std::string> HeadlessPlatform::close_window(const std::string&) {
    return std::unexpected("Mirror windows need Talvio's own window.");
}
std::expected<void, std::string> HeadlessPlatform::write_clipboard_text(const std::string& text) {
    return record("clipboard:write_text", {{"text", text}});
}
std::expected<void, std::string> HeadlessPlatform::write_clipboard_image(
    std::span<const std::uint8_t> png) {
    // Logs the image's length, not its content: a PNG of 2048 bytes gives {"bytes":2048}.
    return record("clipboard:write_image", {{"bytes", png.size()}});
}
std::expected<void, std::string> HeadlessPlatform::reveal(const std::string& path) {
    return record("opener:reveal", {{"path", path}});
}
std::expected<void, std::string> HeadlessPlatform::open_url(const std::string& url) {
    return record("opener:open_url", {{"url", url}});
}

}  // namespace talvio
