#pragma once

#include <mutex>
#include <string>

#include "lib/json.hpp"
#include "shell/platform.hpp"

namespace talvio {

// Stands in for the window when Talvio runs without one: each call succeeds and, when a log file
// is named, is appended to it as one JSON line {"op": ..., "args": {...}} for tests to read, with
// "window" when a page names its window. It opens no mirror windows: a page mirrors in place.
class HeadlessPlatform : public Platform {
  public:
    explicit HeadlessPlatform(std::string log_path) : log_path_(std::move(log_path)) {}

    std::expected<void, std::string> set_title(const std::string& window,
                                               const std::string& title) override;
    std::expected<void, std::string> set_inner_size(const std::string& window, int width,
                                                    int height) override;
    std::expected<void, std::string> set_always_on_top(const std::string& window, bool on) override;
    std::expected<void, std::string> start_dragging(const std::string& window) override;
    std::expected<void, std::string> toggle_maximize(const std::string& window) override;
    std::expected<void, std::string> open_mirror_window(const std::string& serial,
                                                        const std::string& title) override;
    std::expected<void, std::string> close_window(const std::string& window) override;
    std::vector<MirrorWindow> mirror_windows() override { return {}; }
    std::expected<void, std::string> write_clipboard_text(const std::string& text) override;
    std::expected<void, std::string> write_clipboard_image(
        std::span<const std::uint8_t> png) override;
    std::expected<void, std::string> reveal(const std::string& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;

  private:
    std::expected<void, std::string> record(const char* op, Json args,
                                            const std::string& window = {});

    std::string log_path_;
    std::mutex mutex_;
};

}  // namespace talvio
