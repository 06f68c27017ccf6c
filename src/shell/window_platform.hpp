#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "shell/platform.hpp"

namespace talvio {

// The platform operations carried out on the real windows and desktop: the main window and one
// mirror window per mirrored phone. Safe to call from any thread: the work is done on the
// windows' thread.
class WindowPlatform : public Platform {
  public:
    // Makes and shows the window that mirrors `serial`, named `name` for its page.
    using MirrorFactory = std::function<QWidget*(const std::string& name, const std::string& serial,
                                                 const std::string& title)>;
    // Told the mirror windows each time one opens or closes.
    using MirrorsChanged = std::function<void(const std::vector<MirrorWindow>& windows)>;

    void attach(QWidget* main_window) { main_ = main_window; }
    void make_mirrors_with(MirrorFactory make, MirrorsChanged changed) {
        make_mirror_ = std::move(make);
        mirrors_changed_ = std::move(changed);
    }
    // Closes every mirror window at once; on the windows' thread.
    void close_mirror_windows();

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
    std::vector<MirrorWindow> mirror_windows() override;
    std::expected<void, std::string> write_clipboard_text(const std::string& text) override;
    std::expected<void, std::string> write_clipboard_image(
        std::span<const std::uint8_t> png) override;
    std::expected<void, std::string> reveal(const std::string& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;

  private:
    struct Mirror {
        std::string serial;
        QPointer<QWidget> window;
    };

    std::expected<void, std::string> on_window(
        const std::string& window,
        const std::function<std::expected<void, std::string>(QWidget&)>& work);
    std::vector<MirrorWindow> listed() const;

    QPointer<QWidget> main_;
    MirrorFactory make_mirror_;
    MirrorsChanged mirrors_changed_;
    std::map<std::string, Mirror> mirrors_;  // by window name; touched on the windows' thread
    int next_mirror_ = 1;
};

}  // namespace talvio
