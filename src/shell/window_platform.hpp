#pragma once

#include <QPointer>
#include <QWidget>

#include "shell/platform.hpp"

namespace talvio {

// The platform operations carried out on the real window and desktop. Safe to call from any
// thread: the work is done on the window's thread.
class WindowPlatform : public Platform {
  public:
    void attach(QWidget* window) { window_ = window; }

    std::expected<void, std::string> set_title(const std::string& title) override;
    std::expected<void, std::string> set_inner_size(int width, int height) override;
    std::expected<void, std::string> set_always_on_top(bool on) override;
    std::expected<void, std::string> start_dragging() override;
    std::expected<void, std::string> toggle_maximize() override;
    std::expected<void, std::string> write_clipboard_text(const std::string& text) override;
    std::expected<void, std::string> write_clipboard_image(
        std::span<const std::uint8_t> png) override;
    std::expected<void, std::string> reveal(const std::string& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;

  private:
    std::expected<void, std::string> on_window(
        const std::function<std::expected<void, std::string>(QWidget&)>& work);

    QPointer<QWidget> window_;
};

}  // namespace talvio
