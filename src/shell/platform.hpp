#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace talvio {

// What the page may ask of the window and the desktop. The window answers for real; without a
// window a headless stand-in records the calls.
class Platform {
  public:
    virtual ~Platform() = default;

    virtual std::expected<void, std::string> set_title(const std::string& title) = 0;
    virtual std::expected<void, std::string> set_inner_size(int width, int height) = 0;
    virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
    virtual std::expected<void, std::string> start_dragging() = 0;
    virtual std::expected<void, std::string> toggle_maximize() = 0;
    virtual std::expected<void, std::string> write_clipboard_text(const std::string& text) = 0;
    virtual std::expected<void, std::string> write_clipboard_image(
        std::span<const std::uint8_t> png) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace talvio
