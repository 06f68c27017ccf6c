/*
 * Draws a simulated phone screen that shows the input it receives: clock, cards with the latest
 * typing, key, scroll and touch, scroll thumbs and a fading finger trail. Input methods only
 * record state and set dirty_; dirty() tells a caller whether a new picture is due, and draw()
 * repaints everything from that state. Public methods take mutex_, while the private helpers
 * expect it to be held already. Text drawn here goes through add_label(), so labels_ describes the
 * last picture drawn.
 */
#include "video/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "video/font.hpp"
#include "video/video_size.hpp"

namespace talvio::phone_sim {

namespace {

// Converted to the encoder's Y, U and V at compile time. White, for instance, becomes 235, 128,
// 128, the top of limited range.
constexpr Yuv kBackground = rgb(16, 20, 30);
constexpr Yuv kBars = rgb(8, 10, 16);
constexpr Yuv kCard = rgb(30, 36, 52);
constexpr Yuv kCardEdge = rgb(46, 54, 76);
constexpr Yuv kText = rgb(235, 238, 245);
constexpr Yuv kMuted = rgb(150, 158, 176);
constexpr Yuv kAccent = rgb(110, 180, 255);
constexpr Yuv kBattery = rgb(90, 210, 120);
constexpr Yuv kTrail = rgb(80, 220, 255);
constexpr Yuv kRim = rgb(255, 255, 255);

// Bytes of typing and points of trail kept, oldest dropped first, so a long session does not grow
// without bound.
constexpr std::size_t kTypedKept = 2000;
constexpr std::size_t kTrailKept = 240;
constexpr int kTextLines = 3;

std::int64_t whole_seconds(Screen::Time now) {
    // Floors rather than truncates, so half a second before the epoch is second -1 and not 0.
    return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string time_of_day(Screen::Time now, bool with_seconds) {
    // The second modulo keeps times before the epoch in range: -1 becomes 86399, shown as
    // 23:59:59. No time zone is applied, so the caller's time must already be the one to show.
    std::int64_t of_day = ((whole_seconds(now) % 86400) + 86400) % 86400;
    if (!with_seconds) return fmt::format("{:02}:{:02}", of_day / 3600, of_day / 60 % 60);
    return fmt::format("{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
}

// Breaks at spaces where it can, mid-word where a word is longer than a line.
std::vector<std::string> wrap(std::string_view text, int columns) {
    // With zero columns the mid-word cut below would remove nothing and the loop would never end.
    columns = std::max(columns, 1);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        std::string_view paragraph =
            text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        // Runs at least once, so an empty paragraph yields an empty line, and empty text yields
        // one as well.
        do {
            if (paragraph.size() <= static_cast<std::size_t>(columns)) {
                lines.emplace_back(paragraph);
                break;
            }
            // Searches from `columns`, one past the last character that fits, so a word filling
            // the line exactly is kept whole: "hello world" at 5 columns finds the space at 5 and
            // gives "hello" and "world".
            std::size_t cut = paragraph.rfind(' ', columns);
            // A space at position 0 would give an empty line, so that case is cut at full width
            // like an overlong word: "abcdefgh" at 3 columns gives "abc", "def", "gh".
            if (cut == 0 || cut == std::string_view::npos) {
                lines.emplace_back(paragraph.substr(0, columns));
                paragraph.remove_prefix(columns);
            } else {
                lines.emplace_back(paragraph.substr(0, cut));
                paragraph.remove_prefix(cut + 1);
            }
        } while (!paragraph.empty());
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Pixel measures worked out once per picture in draw_locked() and shared by the drawing helpers,
// so that bars and cards agree on where each other's edges are.
struct Screen::Layout {
    int scale;  // small text
    int margin;
    int bar_height;
    int navigation_height;
    // Cards fill the first area, then go on in the next; what fits nowhere is left out.
    std::vector<Rect> card_areas;
};

Screen::Screen(std::string device_name, int width, int height)
    : name_(std::move(device_name)), width_(even_size(width)), height_(even_size(height)) {}

// Actions: 0 is down, 1 up, 2 move, 3 cancel; others are ignored. A move with no finger down still
// updates the TOUCH card but leaves no trail.
void Screen::touch(int action, int x, int y) {
    std::lock_guard lock(mutex_);
    // Points outside are pulled to the nearest edge: on a 720-wide screen, x = 720 becomes 719.
    x = std::clamp(x, 0, width_ - 1);
    y = std::clamp(y, 0, height_ - 1);
    const char* name = nullptr;
    switch (action) {
        case 0:
            pressed_ = true;
            // A new number for each press keeps draw_touches() from joining one stroke's end to
            // the next one's start.
            ++stroke_;
            name = "DOWN";
            break;
        case 1:
        case 3:
            // An up or cancel with no finger down changes nothing, as when rotate() or resize()
            // has already dropped the press.
            if (!pressed_) return;
            pressed_ = false;
            name = action == 1 ? "UP" : "CANCEL";
            break;
        case 2:
            name = "MOVE";
            break;
        default:
            return;
    }
    // pressed_ is already false for an up or cancel, so those are named here to get the stroke's
    // last point into the trail.
    if (pressed_ || action == 1 || action == 3) {
        // The point has no time yet; the first draw that sees it stamps it, so its age is measured
        // on draw()'s clock.
        trail_.push_back({x, y, stroke_, std::nullopt});
        if (trail_.size() > kTrailKept) trail_.erase(trail_.begin());
    }
    touch_x_ = x;
    touch_y_ = y;
    touch_state_ = fmt::format("{} {},{}", name, x, y);
    dirty_ = true;
}

void Screen::text(std::string_view typed) {
    std::lock_guard lock(mutex_);
    typed_ += typed;
    if (typed_.size() > kTypedKept) typed_.erase(0, typed_.size() - kTypedKept);
    dirty_ = true;
}

void Screen::key(int action, int keycode, int meta) {
    std::lock_guard lock(mutex_);
    std::string what = action == 0 ? "DOWN" : action == 1 ? "UP" : fmt::format("ACTION {}", action);
    // The cast prints a negative meta as its unsigned bit pattern. Example: "KEY 29 META 0x1000
    // DOWN".
    key_state_ = fmt::format("KEY {} META 0x{:X} {}", keycode, static_cast<unsigned>(meta), what);
    dirty_ = true;
}

void Screen::scroll(int x, int y, float horizontal, float vertical) {
    std::lock_guard lock(mutex_);
    // The running sums place the scroll thumbs; the card shows just the latest event.
    scroll_h_ += horizontal;
    scroll_v_ += vertical;
    scroll_state_ = fmt::format("H {:+.2f} V {:+.2f}", horizontal, vertical);
    scroll_at_ = fmt::format("AT {},{}", x, y);
    dirty_ = true;
}

void Screen::display_power(bool on) {
    std::lock_guard lock(mutex_);
    // Repeating the current state does not ask for a redraw.
    if (powered_ == on) return;
    powered_ = on;
    dirty_ = true;
}

void Screen::rotate() {
    std::lock_guard lock(mutex_);
    std::swap(width_, height_);
    rotated_ = !rotated_;
    // Old touch positions belong to the old shape and could lie outside the new one.
    forget_touches();
    dirty_ = true;
}

void Screen::resize(int width, int height) {
    std::lock_guard lock(mutex_);
    width_ = even_size(width);
    height_ = even_size(height);
    forget_touches();
    dirty_ = true;
}

int Screen::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}

int Screen::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}

bool Screen::rotated() const {
    std::lock_guard lock(mutex_);
    return rotated_;
}

bool Screen::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

// While powered, a picture is due at every call as long as a trail is fading, otherwise when the
// clock's second changes. Powered off, it is due only after a change, so the dark screen is drawn
// once.
bool Screen::dirty(Time now) const {
    std::lock_guard lock(mutex_);
    if (dirty_) return true;
    if (!powered_) return false;
    return trail_fading_ || drawn_second_ != whole_seconds(now);
}

void Screen::draw(Frame& out, Time now) {
    std::lock_guard lock(mutex_);
    draw_locked(out, now);
    // Cleared under the same lock as the drawing, so input that arrives meanwhile waits and then
    // marks the screen dirty again.
    dirty_ = false;
    drawn_second_ = whole_seconds(now);
}

Frame Screen::draw(Time now) {
    Frame frame;
    // Takes no lock here, because the overload it calls does.
    draw(frame, now);
    return frame;
}

std::vector<Label> Screen::labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
}

int Screen::touch_radius() const {
    std::lock_guard lock(mutex_);
    // Has to match the radius in draw_touches(), which repeats the sum because this method locks
    // mutex_.
    return 5 * unit();
}

int Screen::unit() const {
    // The base measure nearly everything scales by: 4 at 720 wide, 6 at 1080, and never below 1.
    // It uses the shorter side, so turning the phone leaves it unchanged.
    return std::max(1, std::min(width_, height_) / 180);
}

// Leaves dirty_ to the caller. touch_state_ stays too, so the TOUCH card goes on showing the last
// touch.
void Screen::forget_touches() {
    pressed_ = false;
    trail_.clear();
    trail_fading_ = false;
}

void Screen::add_label(Canvas& canvas, std::string text, int x, int y, int scale, Yuv color) {
    // Drawn first, because the next line moves the string away.
    canvas.text(x, y, scale, text, color);
    labels_.push_back({std::move(text), x, y, scale, color});
}

void Screen::draw_locked(Frame& out, Time now) {
    out.resize(width_, height_);
    Canvas canvas(out);
    // Cleared before the power check, so a dark screen reports no labels.
    labels_.clear();
    if (!powered_) {
        canvas.fill(off_color());
        // The trail is dropped while dark, so old strokes do not show up when power returns.
        trail_.clear();
        trail_fading_ = false;
        return;
    }
    canvas.fill(kBackground);

    Layout layout{};
    // At 720x1600 the unit is 4: margin 32, status bar 48, navigation 80, and content runs from y
    // = 80 to 1488.
    int s = unit();
    layout.scale = s;
    layout.margin = 8 * s;
    layout.bar_height = 12 * s;
    layout.navigation_height = 20 * s;
    int top = layout.bar_height + layout.margin;
    int bottom = height_ - layout.navigation_height - layout.margin;
    // Turned, the clock takes the left half and the cards the right.
    bool landscape = width_ > height_;
    Rect column = {layout.margin, top, (landscape ? width_ / 2 : width_) - 2 * layout.margin,
                   bottom - top};

    constexpr int kClockCells = 8;  // HH:MM:SS
    // The largest whole scale at which eight cells fit the column and the clock stays a modest
    // part of the height. At 720x1600 the width decides: min(656 / 48, 1600 / 54) = min(13, 29) =
    // 13. Turned to 1600x720 the height does: min(15, 13) = 13.
    int clock_scale = std::max(1, std::min(column.width / (kClockCells * font::kCellWidth),
                                           height_ / (6 * font::kCellHeight)));
    std::string clock = time_of_day(now, true);
    // A cell is one column wider than its glyph, so the last gap is taken off to centre what is
    // visible.
    int clock_width = Canvas::text_width(clock, clock_scale) - clock_scale;
    int clock_y = top + 4 * s;
    add_label(canvas, clock, column.x + (column.width - clock_width) / 2, clock_y, clock_scale,
              kText);
    int name_y = clock_y + font::kGlyphHeight * clock_scale + 8 * s;
    std::string name = font::printable(name_);
    int name_width = Canvas::text_width(name, s) - s;
    // A name wider than the column starts at its left edge instead of before it.
    add_label(canvas, name, column.x + std::max(0, (column.width - name_width) / 2), name_y, s,
              kMuted);

    int below_name = name_y + font::kGlyphHeight * s + 16 * s;
    Rect under_clock = {column.x, below_name, column.width, bottom - below_name};
    if (landscape) {
        // The order is the filling order: the right half first, then the space left under the
        // clock and name.
        layout.card_areas = {{width_ / 2, top, width_ / 2 - layout.margin, bottom - top},
                             under_clock};
    } else {
        layout.card_areas = {under_clock};
    }

    // Later calls paint over earlier ones, so the finger and its trail come last and stay visible
    // above everything.
    draw_status_bar(canvas, layout, now);
    draw_cards(canvas, layout);
    draw_scroll_bars(canvas, layout);
    draw_navigation(canvas, layout);
    draw_touches(canvas, now);
}

void Screen::draw_status_bar(Canvas& canvas, const Layout& layout, Time now) {
    int s = layout.scale;
    canvas.fill_rect({0, 0, width_, layout.bar_height}, kBars);
    int text_y = (layout.bar_height - font::kGlyphHeight * s) / 2;
    add_label(canvas, time_of_day(now, false), layout.margin, text_y, s, kText);

    // Battery, then signal bars to its left.
    int body_width = 11 * s, body_height = 6 * s;
    // The extra unit leaves room for the battery's tip, so the tip, not the body, ends at the
    // margin: at 720 wide the body spans 640 to 684 and the tip 684 to 688.
    int battery_x = width_ - layout.margin - body_width - s;
    int battery_y = (layout.bar_height - body_height) / 2;
    canvas.frame_rect({battery_x, battery_y, body_width, body_height}, std::max(1, s / 2), kText);
    canvas.fill_rect({battery_x + body_width, battery_y + 2 * s, s, 2 * s}, kText);
    canvas.fill_rect({battery_x + s, battery_y + s, body_width * 7 / 10, body_height - 2 * s},
                     kBattery);
    int bar_x = battery_x - 12 * s;
    for (int i = 0; i < 4; ++i) {
        // Bars share the battery's bottom edge and grow by one unit each: 10, 14, 18 and 22 pixels
        // at unit 4.
        int bar_height = (i + 2) * s + s / 2;
        canvas.fill_rect({bar_x + i * 2 * s, battery_y + body_height - bar_height, s, bar_height},
                         kText);
    }
}

void Screen::draw_cards(Canvas& canvas, const Layout& layout) {
    int s = layout.scale;
    int padding = 5 * s;
    int line_height = font::kCellHeight * s;
    // Text is wrapped before it is known which area a card lands in, so the narrowest one sets the
    // line length. At 720 wide that is (656 - 40) / 24 = 25 columns.
    int narrowest = layout.card_areas.front().width;
    for (const Rect& area : layout.card_areas) narrowest = std::min(narrowest, area.width);
    int columns = std::max(1, (narrowest - 2 * padding) / (font::kCellWidth * s));

    std::vector<std::string> typed = wrap(font::printable(typed_), columns);
    // Keeps the last lines, so the newest typing is what shows.
    if (typed.size() > static_cast<std::size_t>(kTextLines))
        typed.erase(typed.begin(), typed.end() - kTextLines);
    // wrap() gives one blank line for empty text; clearing it lets the "-" placeholder appear.
    if (typed_.empty()) typed.clear();

    struct Card {
        const char* title;
        std::vector<std::string> lines;
        int rows;  // kept steady so the cards below do not jump
    };
    std::vector<Card> cards = {
        {"TYPED TEXT", typed, kTextLines},
        {"LAST KEY", key_state_.empty() ? std::vector<std::string>{} : wrap(key_state_, columns),
         1},
        {"SCROLL",
         scroll_state_.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{scroll_state_, scroll_at_},
         2},
        {"TOUCH",
         touch_state_.empty() ? std::vector<std::string>{} : std::vector<std::string>{touch_state_},
         1},
    };

    auto area = layout.card_areas.begin();
    int y = area->y;
    for (const Card& card : cards) {
        int rows = std::max<int>(card.rows, static_cast<int>(card.lines.size()));
        // Padding, title row, a one-unit gap and the text rows, less the blank space under the
        // last row. With three rows at unit 4: 40 + 36 + 4 + 108 - 8 = 180.
        int height = 2 * padding + line_height + s + rows * line_height - (line_height - 7 * s);
        // Moves on until the card fits, starting again at the top of each new area. Earlier areas
        // are not revisited, and the first card that fits nowhere ends the drawing, so those after
        // it are left out as well.
        while (area != layout.card_areas.end() && y + height > area->y + area->height) {
            if (++area != layout.card_areas.end()) y = area->y;
        }
        if (area == layout.card_areas.end()) break;
        Rect box = {area->x, y, area->width, height};
        canvas.fill_rect(box, kCard);
        canvas.frame_rect(box, std::max(1, s / 2), kCardEdge);
        add_label(canvas, card.title, box.x + padding, y + padding, s, kAccent);
        int line_y = y + padding + line_height + s;
        if (card.lines.empty()) {
            add_label(canvas, "-", box.x + padding, line_y, s, kMuted);
        }
        for (const std::string& line : card.lines) {
            // The scroll and touch lines were never wrapped, so they are cut to the column count
            // here.
            add_label(canvas, line.substr(0, columns), box.x + padding, line_y, s, kText);
            line_y += line_height;
        }
        y += height + 4 * s;
    }
}

void Screen::draw_scroll_bars(Canvas& canvas, const Layout& layout) {
    int s = layout.scale;
    // Scroll positions as thumbs that travel along the right and bottom edges and wrap.
    auto travel = [](float sum) { return sum * 0.05f - std::floor(sum * 0.05f); };
    int track = std::max(1, s);
    int track_top = layout.bar_height + layout.margin;
    int track_length = height_ - layout.navigation_height - layout.margin - track_top;
    int thumb = track_length / 6;
    int track_x = width_ - track - s;
    canvas.fill_rect({track_x, track_top, track, track_length}, kCardEdge);
    // Only the fraction of sum * 0.05 counts, so 20 units of scrolling make one full trip. A
    // vertical sum of 5 is negated to -0.25, whose fraction is 0.75, so scrolling by positive
    // amounts moves the thumb up. Scaling by track minus thumb keeps the thumb inside its track.
    canvas.fill_rect({track_x,
                      track_top + static_cast<int>(travel(-scroll_v_) *
                                                   static_cast<float>(track_length - thumb)),
                      track, thumb},
                     kAccent);
    int track_y = height_ - layout.navigation_height - track - s;
    int width_length = width_ - 2 * layout.margin;
    int width_thumb = width_length / 6;
    canvas.fill_rect({layout.margin, track_y, width_length, track}, kCardEdge);
    // Not negated: a growing horizontal sum moves this thumb to the right.
    canvas.fill_rect(
        {layout.margin +
             static_cast<int>(travel(scroll_h_) * static_cast<float>(width_length - width_thumb)),
         track_y, width_thumb, track},
        kAccent);
}

void Screen::draw_navigation(Canvas& canvas, const Layout& layout) {
    int s = layout.scale;
    int top = height_ - layout.navigation_height;
    canvas.fill_rect({0, top, width_, layout.navigation_height}, kBars);
    int middle = top + layout.navigation_height / 2;
    int size = 4 * s;
    // Centres at a quarter, half and three quarters of the width, whichever way the phone is
    // turned.
    int back = width_ / 4, home = width_ / 2, recents = width_ * 3 / 4;
    canvas.triangle(back + size, middle - size, back + size, middle + size, back - size, middle,
                    kMuted);
    canvas.ring(home, middle, size + s, std::max(1, s * 2 / 3), kMuted);
    canvas.frame_rect({recents - size, middle - size, 2 * size, 2 * size}, std::max(1, s * 2 / 3),
                      kMuted);
}

void Screen::draw_touches(Canvas& canvas, Time now) {
    // Must come before the expiry below, which reads every point's time. Points that arrived since
    // the last draw all get the same one.
    for (auto& point : trail_)
        if (!point.at) point.at = now;
    std::erase_if(trail_, [&](const TrailPoint& point) { return now - *point.at > kTrailLife; });

    int radius = 5 * unit();
    float width = std::max(1.0f, radius * 0.35f);
    for (std::size_t i = 0; i < trail_.size(); ++i) {
        const TrailPoint& point = trail_[i];
        // A `now` earlier than the stamp would give a negative age and an opacity above mix()'s
        // range.
        auto age = std::max(Time::duration::zero(), now - *point.at);
        // Falls from 1 for a fresh point to 0 at kTrailLife; halfway through, the colour is mixed
        // at 0.9 * 0.5 = 0.45.
        float left = 1.0f - std::chrono::duration<float>(age).count() /
                                std::chrono::duration<float>(kTrailLife).count();
        // The first point of a stroke, or one whose predecessor has expired, has nothing to join
        // and becomes a segment of no length.
        bool joined = i > 0 && trail_[i - 1].stroke == point.stroke;
        const TrailPoint& from = joined ? trail_[i - 1] : point;
        // Opaque, fading into the background: see-through segments would darken where they
        // overlap.
        canvas.thick_line(from.x, from.y, point.x, point.y, width,
                          mix(kBackground, kTrail, 0.9f * left));
    }
    // Set after expiry, so the draw that removes the last point also ends the constant redrawing
    // that dirty() asks for.
    trail_fading_ = !trail_.empty();

    if (pressed_) {
        int rim = std::max(2, unit());
        // The rim lies outside the disc: at unit 4 the disc's radius is 20 and the ring's 24.
        canvas.ring(touch_x_, touch_y_, radius + rim, rim, kRim);
        canvas.fill_circle(touch_x_, touch_y_, radius, touch_color());
    }
}

}  // namespace talvio::phone_sim
