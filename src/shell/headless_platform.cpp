#include "shell/headless_platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvio {

std::expected<void, std::string> HeadlessPlatform::record(const char* op, Json args) {
    if (log_path_.empty()) return {};
    Json line = Json::object();
    line["op"] = op;
    line["args"] = std::move(args);
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard guard(mutex_);
    std::FILE* file = std::fopen(log_path_.c_str(), "abe");
    if (!file) return std::unexpected(std::string(std::strerror(errno)));
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, std::string> HeadlessPlatform::set_title(const std::string& title) {
    return record("window:set_title", {{"title", title}});
}
std::expected<void, std::string> HeadlessPlatform::set_inner_size(int width, int height) {
    return record("window:set_size", {{"width", width}, {"height", height}});
}
std::expected<void, std::string> HeadlessPlatform::set_always_on_top(bool on) {
    return record("window:set_always_on_top", {{"onTop", on}});
}
std::expected<void, std::string> HeadlessPlatform::start_dragging() {
    return record("window:start_dragging", Json::object());
}
std::expected<void, std::string> HeadlessPlatform::toggle_maximize() {
    return record("window:toggle_maximize", Json::object());
}
std::expected<void, std::string> HeadlessPlatform::write_clipboard_text(const std::string& text) {
    return record("clipboard:write_text", {{"text", text}});
}
std::expected<void, std::string> HeadlessPlatform::write_clipboard_image(
    std::span<const std::uint8_t> png) {
    return record("clipboard:write_image", {{"bytes", png.size()}});
}
std::expected<void, std::string> HeadlessPlatform::reveal(const std::string& path) {
    return record("opener:reveal", {{"path", path}});
}
std::expected<void, std::string> HeadlessPlatform::open_url(const std::string& url) {
    return record("opener:open_url", {{"url", url}});
}

}  // namespace talvio
