#pragma once

// The simulated phone's screen: it shows what the phone was sent (touches, text, keys, scrolls)
// and a clock, so a person watching the mirrored video, or a test decoding it, sees that input
// arrived and that frames keep coming. Safe to use from several threads at once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/canvas.hpp"
#include "video/color.hpp"
#include "video/frame.hpp"

namespace talvio::phone_sim {

// A piece of text on the last frame drawn, in the font's cells: tests read it back from video.
struct Label {
    std::string text;
    int x = 0, y = 0;  // top left of the first cell
    int scale = 1;     // screen pixels per font pixel
    Yuv color;
};

class Screen {
  public:
    using Time = std::chrono::system_clock::time_point;

    static constexpr int kDefaultWidth = 720;
    static constexpr int kDefaultHeight = 1600;
    // How long a touch trail takes to fade out.
    static constexpr std::chrono::milliseconds kTrailLife{1000};

    // Odd sizes are rounded down to even ones.
    explicit Screen(std::string device_name, int width = kDefaultWidth,
                    int height = kDefaultHeight);

    // Android's motion actions: 0 down, 1 up, 2 move, 3 cancel (as up); others are ignored.
    // Positions in screen pixels, clamped to the screen.
    void touch(int action, int x, int y);
    // Appended to what was typed before; the last three lines show, wrapped.
    void text(std::string_view typed);
    // Android's key actions: 0 down, 1 up.
    void key(int action, int keycode, int meta);
    void scroll(int x, int y, float horizontal, float vertical);
    // Off draws black and stops the clock's redraws.
    void display_power(bool on);
    // Turns the phone: width and height swap.
    void rotate();
    void resize(int width, int height);

    int width() const;
    int height() const;
    bool rotated() const;
    bool powered() const;

    // Whether a frame drawn at `now` would differ from the last one drawn: something changed,
    // the clock's second moved on, or a touch trail is still fading.
    bool dirty(Time now) const;
    // Draws at `now`, the clock showing its UTC time of day, and clears dirty(). Reuses `out`'s
    // storage when the size is unchanged.
    void draw(Frame& out, Time now);
    Frame draw(Time now);

    // The text on the last frame drawn; empty when the screen is off.
    std::vector<Label> labels() const;

    // The dot under a finger on the screen: a disc of exactly this colour, touch_radius()
    // pixels around the touch point, with a neutral white rim outside it. Nothing else on the
    // screen has a colour near it.
    static constexpr Yuv touch_color() { return rgb(255, 64, 160); }
    int touch_radius() const;
    // An off screen.
    static constexpr Yuv off_color() { return rgb(0, 0, 0); }

  private:
    struct TrailPoint {
        int x, y;
        int stroke;
        std::optional<Time> at;  // stamped by the first draw that shows it
    };
    struct Layout;

    void draw_locked(Frame& out, Time now);
    void draw_status_bar(Canvas& canvas, const Layout& layout, Time now);
    void draw_cards(Canvas& canvas, const Layout& layout);
    void draw_scroll_bars(Canvas& canvas, const Layout& layout);
    void draw_navigation(Canvas& canvas, const Layout& layout);
    void draw_touches(Canvas& canvas, Time now);
    void add_label(Canvas& canvas, std::string text, int x, int y, int scale, Yuv color);
    int unit() const;
    void forget_touches();

    mutable std::mutex mutex_;
    std::string name_;
    int width_, height_;
    bool rotated_ = false;
    bool powered_ = true;
    bool dirty_ = true;
    std::optional<std::int64_t> drawn_second_;
    bool trail_fading_ = false;

    bool pressed_ = false;
    int touch_x_ = 0, touch_y_ = 0;
    std::string touch_state_;
    int stroke_ = 0;
    std::vector<TrailPoint> trail_;

    std::string typed_;
    std::string key_state_;
    std::string scroll_state_, scroll_at_;
    float scroll_h_ = 0, scroll_v_ = 0;  // summed, for the indicators

    std::vector<Label> labels_;
};

}  // namespace talvio::phone_sim
