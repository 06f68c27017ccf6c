#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace talvio {

// A phone's mirror window: its name (the pages in it name it to the bridge) and the phone.
struct MirrorWindow {
    std::string window;
    std::string serial;
};

// What the page may ask of the windows and the desktop. The windows answer for real; without a
// window a headless stand-in records the calls. `window` names the window whose page asks:
// "main", a mirror window's name, or empty for a page in a browser.
class Platform {
  public:
    virtual ~Platform() = default;

    virtual std::expected<void, std::string> set_title(const std::string& window,
                                                       const std::string& title) = 0;
    virtual std::expected<void, std::string> set_inner_size(const std::string& window, int width,
                                                            int height) = 0;
    virtual std::expected<void, std::string> set_always_on_top(const std::string& window,
                                                               bool on) = 0;
    virtual std::expected<void, std::string> start_dragging(const std::string& window) = 0;
    virtual std::expected<void, std::string> toggle_maximize(const std::string& window) = 0;
    // Opens a window that mirrors the phone, or brings the one it has to the front.
    virtual std::expected<void, std::string> open_mirror_window(const std::string& serial,
                                                                const std::string& title) = 0;
    // Closes a mirror window (the main window closes through its own frame only).
    virtual std::expected<void, std::string> close_window(const std::string& window) = 0;
    // The mirror windows open now.
    virtual std::vector<MirrorWindow> mirror_windows() = 0;
    virtual std::expected<void, std::string> write_clipboard_text(const std::string& text) = 0;
    virtual std::expected<void, std::string> write_clipboard_image(
        std::span<const std::uint8_t> png) = 0;
    virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

}  // namespace talvio
