// The simulated phone's screen, encoded as H.264 and decoded back with libavcodec and the ffmpeg
// command line: what was touched and typed must be there, in the right place and colour.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"
#include "video/annex_b.hpp"
#include "video/encoder.hpp"
#include "video/font.hpp"
#include "video/screen.hpp"
#include "video/video_size.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace talvio::phone_sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A whole number of days plus twelve hours, so the drawn clock starts at 12:00:00 and an offset in
// a test can be read straight off it: 59 seconds later it shows 12:00:59.
const Screen::Time kNoon = Screen::Time{} + 24h * 20000 + 12h;

// libav's complaints, gathered so a test can require none.
std::mutex log_mutex;
std::vector<std::string> log_lines;

// Libav calls this for each message it logs, possibly from a thread of its own, hence the lock.
// Lower levels are more severe, so the first test drops info and debug chatter and keeps warnings
// and errors. A message longer than 1023 characters is cut, not overrun.
void keep_complaints(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line);
}

class LibavLog : public ::testing::Environment {
  public:
    void SetUp() override { av_log_set_callback(keep_complaints); }
    void TearDown() override { av_log_set_callback(av_log_default_callback); }
};
// Registered during static initialisation, so the callback is in place before the first test runs.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kLibavLog = ::testing::AddGlobalTestEnvironment(new LibavLog);

// Empties the list while handing it over, so complaints checked by one test are not counted again
// by the next.
std::vector<std::string> take_complaints() {
    std::lock_guard lock(log_mutex);
    return std::exchange(log_lines, {});
}

struct Decoded {
    Frame picture;
    bool key = false;
    std::int64_t pts = 0;
};

// libavcodec's H.264 decoder, strict, one picture out per packet in.
class Decoder {
  public:
    // The options have to be set before avcodec_open2. One thread and the low delay flag keep the
    // decoder from holding pictures back, which the tests rely on when they expect a picture
    // straight after its packet. The error flags turn damage that would otherwise be patched over
    // into a failed decode.
    Decoder() {
        const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(h264);
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
        packet_ = av_packet_alloc();
        picture_ = av_frame_alloc();
        if (avcodec_open2(context_, h264, nullptr) < 0) throw std::runtime_error("no decoder");
    }
    ~Decoder() {
        av_frame_free(&picture_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    // Goes in front of the next packet, the way a client joins them.
    void configure(const Bytes& config) { pending_config_ = config; }

    std::vector<Decoded> decode(const Packet& packet) {
        // Taking the config out leaves it empty, so it goes in front of one packet and not of
        // those after it.
        Bytes data = std::exchange(pending_config_, {});
        data.insert(data.end(), packet.annexb.begin(), packet.annexb.end());
        // av_new_packet also allocates the zeroed padding that libav's bitstream readers may run
        // into past the end of the data.
        EXPECT_EQ(av_new_packet(packet_, static_cast<int>(data.size())), 0);
        std::copy(data.begin(), data.end(), packet_->data);
        packet_->pts = packet.pts_us;
        int sent = avcodec_send_packet(context_, packet_);
        // The decoder holds its own reference to the data by now, so the packet can be emptied and
        // used again for the next call.
        av_packet_unref(packet_);
        EXPECT_EQ(sent, 0) << "the decoder refused a packet";
        return receive();
    }

    // A null packet starts draining: the decoder gives out whatever it still holds and then takes
    // no more packets, so this has to be the last call on a Decoder.
    std::vector<Decoded> flush() {
        avcodec_send_packet(context_, nullptr);
        return receive();
    }

  private:
    // Collects pictures until libav has none ready, which is the normal end of the loop and not an
    // error. Both decode and flush end here, so the checks for damaged pictures apply to either.
    std::vector<Decoded> receive() {
        std::vector<Decoded> out;
        while (avcodec_receive_frame(context_, picture_) == 0) {
            EXPECT_EQ(picture_->decode_error_flags, 0);
            EXPECT_FALSE(picture_->flags & AV_FRAME_FLAG_CORRUPT);
            Decoded decoded;
            decoded.key = picture_->key_frame;
            decoded.pts = picture_->pts;
            Frame& frame = decoded.picture;
            frame.resize(picture_->width, picture_->height);
            // Libav pads its rows, so a stride can exceed the width, while a Frame's rows lie end
            // to end. Row 2 of a 360 pixel wide plane starts at 720 in the Frame but at twice the
            // stride in the source.
            auto copy = [](std::vector<std::uint8_t>& plane, const std::uint8_t* from, int stride,
                           int width, int height) {
                for (int row = 0; row < height; ++row)
                    std::copy_n(from + static_cast<std::ptrdiff_t>(row) * stride, width,
                                plane.begin() + static_cast<std::ptrdiff_t>(row) * width);
            };
            copy(frame.y, picture_->data[0], picture_->linesize[0], frame.width, frame.height);
            copy(frame.u, picture_->data[1], picture_->linesize[1], frame.chroma_width(),
                 frame.chroma_height());
            copy(frame.v, picture_->data[2], picture_->linesize[2], frame.chroma_width(),
                 frame.chroma_height());
            out.push_back(std::move(decoded));
            // The planes have been copied by now, so the buffer can go back to the decoder.
            av_frame_unref(picture_);
        }
        return out;
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* picture_ = nullptr;
    Bytes pending_config_;
};

// Lists the unit types in stream order, which lets a test compare the whole layout of a packet or
// config in one go.
std::vector<int> nal_types(const Bytes& stream) {
    std::vector<int> types;
    for (auto nal : split_nal_units(stream)) types.push_back(type_of(nal));
    return types;
}

bool starts_with_long_start_code(const Bytes& stream) {
    // Asking for more than four bytes means a start code with nothing behind it doesn't pass.
    return stream.size() > 4 && stream[0] == 0 && stream[1] == 0 && stream[2] == 0 &&
           stream[3] == 1;
}

// Encodes one picture and decodes it, requiring exactly one picture back.
Decoded round_trip(H264Encoder& encoder, Decoder& decoder, const Frame& frame, std::int64_t pts) {
    auto packets = encoder.encode(frame, pts);
    // These checks record a failure without stopping, so a missing picture comes back as an empty
    // Decoded and the calling test goes on.
    EXPECT_EQ(packets.size(), 1u);
    std::vector<Decoded> pictures;
    for (const auto& packet : packets) {
        auto got = decoder.decode(packet);
        pictures.insert(pictures.end(), got.begin(), got.end());
    }
    EXPECT_EQ(pictures.size(), 1u);
    return pictures.empty() ? Decoded{} : pictures.front();
}

// Takes chroma coordinates, not pixels, and compares colour without brightness. The margin of 16
// on each plane allows for what lossy encoding does to the colour.
bool near_touch_color(const Frame& frame, int cx, int cy) {
    auto at = static_cast<std::size_t>(cy) * frame.chroma_width() + cx;
    Yuv want = Screen::touch_color();
    return std::abs(frame.u[at] - want.u) <= 16 && std::abs(frame.v[at] - want.v) <= 16;
}

// The split lets a test ask two things of one picture: that the dot is there, and that its colour
// turns up nowhere else.
struct DotSearch {
    int inside = 0;     // touch-coloured chroma samples within the dot
    int elsewhere = 0;  // touch-coloured chroma samples anywhere else
    int centre_luma = 0;
};

// Chroma sample (cx, cy) covers luma pixels from (2cx, 2cy); a sample counts as inside when
// that pixel is within `reach` of the touch point.
DotSearch find_dot(const Frame& frame, int x, int y, double reach) {
    DotSearch found;
    for (int cy = 0; cy < frame.chroma_height(); ++cy)
        for (int cx = 0; cx < frame.chroma_width(); ++cx) {
            if (!near_touch_color(frame, cx, cy)) continue;
            // Both sides are in luma pixels. For a touch at (91, 515), chroma sample (45, 257)
            // starts at pixel (90, 514), about 1.4 away, and so counts as inside for a reach of 2.
            double distance = std::hypot(2 * cx - x, 2 * cy - y);
            (distance <= reach ? found.inside : found.elsewhere)++;
        }
    found.centre_luma = frame.y[static_cast<std::size_t>(y) * frame.width + x];
    return found;
}

int count_touch_colored(const Frame& frame) {
    // No distance is as small as -1, so each matching sample lands in `elsewhere` and the touch
    // point given doesn't matter.
    return find_dot(frame, 0, 0, -1).elsewhere;
}

// Reads a label back from a picture with the font itself: each font pixel is a square block
// whose mean luma is either the label's or the darker surface beneath it.
std::string read_label(const Frame& frame, const Label& label) {
    constexpr int kSurfaceLuma = 40;
    // Halfway between text and surface: a label of luma 200 gives 120, so a block has to drift by
    // about 80 before it is read wrongly.
    int threshold = (label.color.y + kSurfaceLuma) / 2;
    int s = label.scale;
    std::string text;
    for (std::size_t i = 0; i < label.text.size(); ++i) {
        font::Glyph seen{};
        for (int row = 0; row < font::kGlyphHeight; ++row)
            for (int column = 0; column < font::kGlyphWidth; ++column) {
                // Top left corner of one font pixel in the picture. Characters advance by a whole
                // cell, and both the cell and the column grow with the scale.
                int x0 = label.x + static_cast<int>(i) * font::kCellWidth * s + column * s;
                int y0 = label.y + row * s;
                int sum = 0;
                for (int dy = 0; dy < s; ++dy)
                    for (int dx = 0; dx < s; ++dx)
                        sum += frame.y[static_cast<std::size_t>(y0 + dy) * frame.width + x0 + dx];
                // Averaging the block evens out coding noise in single pixels. The leftmost column
                // is bit 4 and the rightmost bit 0, the same layout as the font's own rows, so the
                // result can be compared with a glyph directly.
                if (sum / (s * s) > threshold) seen[row] |= 0x10 >> column;
            }
        // Stays at this value, which lies outside the range searched, when no glyph fits exactly.
        // One wrong block is enough for that, and the text then differs from the label. No two
        // printable glyphs are alike, so the search finds at most one.
        char match = '\x01';
        for (char c = 32; c < 127; ++c)
            if (font::glyph(c) == seen) match = c;
        text += match;
    }
    return text;
}

// The pointer leads into the vector passed in and is good only as long as that vector is. Null
// means no label has exactly this text.
const Label* find_label(const std::vector<Label>& labels, const std::string& text) {
    for (const auto& label : labels)
        if (label.text == text) return &label;
    return nullptr;
}

// Returns an empty string only if the command printed nothing on either stream and ended with
// status zero, so a test can compare with "" to check both at once.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "cannot run " + command;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // This is the raw wait status, not the exit code: a command that exits with 1 typically shows
    // up as 256.
    int status = ::pclose(pipe);
    if (status != 0) output += fmt::format("\n[{} exited with status {}]", command, status);
    return output;
}

// ---- Byte streams and sizes ----

TEST(AnnexB, SplitsUnitsBehindShortAndLongStartCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> units;
    };
    // In the padded case four zeros stand before the 1. Neither those of the start code nor the
    // spare one may end up in the unit {0x06, 5}, while the single zero inside the next unit is
    // data and has to stay.
    const std::vector<Case> cases = {
        {"long codes", {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, {{0x67, 1, 2}, {0x68, 3}}},
        {"short codes", {0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 8}, {{0x65, 9}, {0x41, 8}}},
        {"mixed, zero padding",
         {0, 0, 0, 1, 0x06, 5, 0, 0, 0, 0, 1, 0x65, 0, 3, 1},
         {{0x06, 5}, {0x65, 0, 3, 1}}},
        {"junk before the first", {7, 7, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
        {"no start code", {0x65, 1, 2, 3}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> got;
        for (auto nal : split_nal_units(c.stream)) got.emplace_back(nal.begin(), nal.end());
        EXPECT_EQ(got, c.units) << c.name;
    }
}

TEST(AnnexB, TurnsAnAvccRecordIntoStartCodedParameterSets) {
    // An avcC record: version 1, three profile and level bytes, the length size, then 0xE1 for one
    // SPS. Its length 0, 3 covers 67 42 C0; then follow a count of one PPS and the length 0, 2 for
    // 68 CE.
    Bytes record = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 3, 0x67, 0x42, 0xC0, 1, 0, 2, 0x68, 0xCE};
    EXPECT_EQ(avcc_to_annex_b(record),
              (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x68, 0xCE}));
    // The PPS still claims two bytes but one is left. The result has to be empty, not the SPS
    // alone.
    Bytes truncated(record.begin(), record.end() - 1);
    EXPECT_TRUE(avcc_to_annex_b(truncated).empty());
    // Data that already has start codes begins with 0 where a record has its version 1, so it is
    // turned down.
    EXPECT_TRUE(avcc_to_annex_b(Bytes{0, 0, 0, 1, 0x67}).empty());
}

TEST(VideoSize, FitsWithinTheLimitWithEvenSides) {
    struct Case {
        VideoSize screen;
        int max_size;
        VideoSize want;
    };
    // A limit of 0 means none. With 1079, the height 2400 becomes 1078, the even number below the
    // limit, and the width 1080 * 1079 / 2400 = 485.55 becomes 486. Without a limit odd sides go
    // down by one, but a side never falls below 2.
    const std::vector<Case> cases = {
        {{1080, 2400}, 0, {1080, 2400}},   {{1080, 2400}, 2400, {1080, 2400}},
        {{1080, 2400}, 1920, {864, 1920}}, {{1080, 2400}, 1079, {486, 1078}},
        {{2400, 1080}, 1079, {1078, 486}}, {{720, 1600}, 801, {360, 800}},
        {{1079, 2399}, 0, {1078, 2398}},   {{1, 1}, 0, {2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_within(c.screen, c.max_size), c.want)
            << c.screen.width << "x" << c.screen.height << " max " << c.max_size;
    }
}

// ---- The font ----

TEST(Font, EveryPrintableCharacterHasItsOwnGlyphAndOnlySpaceIsBlank) {
    std::set<font::Glyph> seen;
    for (char c = 32; c < 127; ++c) {
        const auto& glyph = font::glyph(c);
        // The insert fails if an equal glyph is already in the set. read_label depends on this, as
        // it tells characters apart by their glyph alone.
        EXPECT_TRUE(seen.insert(glyph).second) << "'" << c << "' looks like another character";
        bool blank = glyph == font::Glyph{};
        EXPECT_EQ(blank, c == ' ') << "'" << c << "'";
        for (auto row : glyph) EXPECT_EQ(row & ~0x1F, 0) << "'" << c << "' is wider than 5";
    }
    // Just past the printable range, so the font falls back to the question mark.
    EXPECT_EQ(font::glyph('\x7f'), font::glyph('?'));
}

TEST(Font, ShowsControlsAsSpacesAndEachUtf8SequenceAsOneQuestionMark) {
    // The last three inputs are sequences of two, three and four bytes, and each gives one
    // question mark, not one per byte. A newline is kept, unlike a tab, because the screen breaks
    // lines on it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text", "plain text"}, {"tab\there", "tab here"}, {"two\nlines", "two\nlines"},
        {"caf\xC3\xA9", "caf?"},      {"\xE2\x82\xAC 5", "? 5"}, {"\xF0\x9F\x98\x80!", "?!"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(font::printable(in), want) << in;
}

// ---- The screen on its own ----

TEST(Screen, IsDirtyAfterEachKindOfInputAndWhenTheClockMovesOn) {
    struct Case {
        const char* name;
        std::function<void(Screen&)> input;
        bool trail;  // leaves a fading trail, redrawn until it is gone
    };
    const std::vector<Case> cases = {
        {"touch", [](Screen& s) { s.touch(0, 10, 10); }, true},
        {"text", [](Screen& s) { s.text("a"); }, false},
        {"key", [](Screen& s) { s.key(0, 29, 0); }, false},
        {"scroll", [](Screen& s) { s.scroll(5, 5, 0, 1); }, false},
        {"power off", [](Screen& s) { s.display_power(false); }, false},
        {"rotate", [](Screen& s) { s.rotate(); }, false},
        {"resize", [](Screen& s) { s.resize(200, 400); }, false},
    };
    for (const auto& c : cases) {
        // A fresh screen for each case, so one input's effect can't hide another's.
        Screen screen("Pixel", 360, 800);
        EXPECT_TRUE(screen.dirty(kNoon)) << c.name;
        screen.draw(kNoon);
        // The clock shows whole seconds: 999 ms later it would look the same, and at one second it
        // would not.
        EXPECT_FALSE(screen.dirty(kNoon + 999ms)) << c.name;
        EXPECT_TRUE(screen.dirty(kNoon + 1s)) << c.name;
        c.input(screen);
        // Still within the second already drawn, so only the input can have made the screen dirty.
        EXPECT_TRUE(screen.dirty(kNoon + 1ms)) << c.name;
        screen.draw(kNoon + 1ms);
        EXPECT_EQ(screen.dirty(kNoon + 2ms), c.trail) << c.name;
        // Drawn after the trail's life has run out, so nothing is left to fade.
        screen.draw(kNoon + 1ms + Screen::kTrailLife + 1ms);
        EXPECT_FALSE(screen.dirty(kNoon + 1500ms)) << c.name;
    }
}

TEST(Screen, TurnedOffDrawsBlackAndStaysStill) {
    Screen screen("Pixel", 360, 800);
    screen.display_power(false);
    Frame frame = screen.draw(kNoon);
    for (auto y : frame.y) ASSERT_EQ(y, Screen::off_color().y);
    for (auto u : frame.u) ASSERT_EQ(u, Screen::off_color().u);
    EXPECT_TRUE(screen.labels().empty());
    // A dark screen shows no clock, so the passing of five seconds gives no reason to redraw.
    // Switching it on does, even at the same moment.
    EXPECT_FALSE(screen.dirty(kNoon + 5s));
    screen.display_power(true);
    EXPECT_TRUE(screen.dirty(kNoon + 5s));
    frame = screen.draw(kNoon + 5s);
    EXPECT_NE(frame.y, std::vector<std::uint8_t>(frame.y.size(), Screen::off_color().y));
}

TEST(Screen, RotatesAndResizesToEvenSizes) {
    // Odd sides go down to the next even number, since one chroma sample covers two pixels each
    // way.
    Screen screen("Pixel", 721, 1601);
    EXPECT_EQ(screen.width(), 720);
    EXPECT_EQ(screen.height(), 1600);
    screen.rotate();
    EXPECT_TRUE(screen.rotated());
    Frame frame = screen.draw(kNoon);
    EXPECT_EQ(frame.width, 1600);
    EXPECT_EQ(frame.height, 720);
    EXPECT_EQ(frame.u.size(), 800u * 360u);
    screen.rotate();
    EXPECT_FALSE(screen.rotated());
    screen.resize(1081, 2401);
    // This form draws into a frame the caller keeps. It still has the size 1600x720 from before,
    // so the draw has to resize it.
    screen.draw(frame, kNoon);
    EXPECT_EQ(frame.width, 1080);
    EXPECT_EQ(frame.height, 2400);
}

TEST(Screen, DrawsAtAnySizeWithinItsFrame) {
    const std::vector<std::pair<int, int>> sizes = {{2, 2},   {16, 16},  {64, 20},
                                                    {20, 64}, {200, 90}, {1440, 3200}};
    for (const auto& [width, height] : sizes) {
        Screen screen("A name longer than the screen is wide", width, height);
        screen.text("some text\nthat wraps around and around");
        screen.key(0, 4, 0);
        screen.scroll(1, 1, 1, 1);
        // The touch sits on the very last pixel, so most of the dot falls outside the frame and
        // has to be clipped. The check on the last luma value shows it is drawn over everything
        // else.
        screen.touch(0, width - 1, height - 1);
        Frame frame = screen.draw(kNoon);
        EXPECT_EQ(frame.y.size(), static_cast<std::size_t>(width) * height);
        EXPECT_EQ(frame.v.size(), frame.y.size() / 4);
        EXPECT_EQ(frame.y[frame.y.size() - 1], Screen::touch_color().y) << width << "x" << height;
        screen.rotate();
        EXPECT_EQ(screen.draw(kNoon).width, height);
    }
}

TEST(Screen, ShowsTheLastKeyScrollTouchAndThreeLinesOfText) {
    Screen screen("Test phone", 360, 800);
    // The two calls make up one text, and only its last three lines are shown, so "line one" has
    // to drop out.
    screen.text("line one\nline two\n");
    screen.text("line three\nline four");
    screen.key(0, 29, 0x1000);
    screen.scroll(100, 200, 0.5f, -1.0f);
    screen.touch(0, 50, 60);
    screen.touch(2, 70, 80);
    // 3723 seconds are 1 h 2 min 3 s, so noon becomes 13:02:03.
    screen.draw(kNoon + 3723s);
    std::vector<std::string> texts;
    for (const auto& label : screen.labels()) texts.push_back(label.text);
    for (const char* want :
         {"13:02:03", "13:02", "Test phone", "line two", "line three", "line four",
          "KEY 29 META 0x1000 DOWN", "H +0.50 V -1.00", "AT 100,200", "MOVE 70,80"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
    }
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "line one"), texts.end());

    // Action 1 is a release, for keys and touches alike, where 0 was a press and 2 a move. The
    // labels are those of the latest draw, so a new draw is needed before they change.
    screen.key(1, 4, 0);
    screen.touch(1, 70, 80);
    screen.draw(kNoon);
    texts.clear();
    for (const auto& label : screen.labels()) texts.push_back(label.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "KEY 4 META 0x0 UP"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "UP 70,80"), texts.end());
}

TEST(Screen, WrapsLongTextToTheCardWidth) {
    Screen screen("Pixel", 360, 800);
    // Even at scale 1, 70 characters of 6 pixels take 420, more than the 360 there are, so the
    // word has to break. Joining the pieces in label order shows that no letter is lost or doubled
    // at a break.
    std::string word(70, 'w');
    screen.text(word);
    screen.draw(kNoon);
    std::string shown;
    int lines = 0;
    for (const auto& label : screen.labels())
        if (label.text.find('w') == 0) {
            shown += label.text;
            ++lines;
            EXPECT_LE(label.x + static_cast<int>(label.text.size()) * 6 * label.scale, 360);
        }
    EXPECT_EQ(shown, word);
    EXPECT_GE(lines, 2);
}

TEST(Screen, DrawsTheTouchDotWhilePressedAndATrailThatFades) {
    Screen screen("Pixel", 360, 800);
    // Has to match the colour the screen uses for its trail, or the counts below find nothing.
    Yuv trail = rgb(80, 220, 255);
    auto count = [](const Frame& frame, Yuv color) {
        int n = 0;
        for (std::size_t i = 0; i < frame.u.size(); ++i)
            n += std::abs(frame.u[i] - color.u) <= 8 && std::abs(frame.v[i] - color.v) <= 8;
        return n;
    };
    screen.touch(0, 100, 300);
    Frame frame = screen.draw(kNoon);
    // Luma is indexed as y * width + x. The chroma planes have half the width and height, so pixel
    // (100, 300) is sample (50, 150) in rows of 180.
    EXPECT_EQ(frame.y[300 * 360 + 100], Screen::touch_color().y);
    EXPECT_EQ(frame.u[150 * 180 + 50], Screen::touch_color().u);
    EXPECT_EQ(frame.v[150 * 180 + 50], Screen::touch_color().v);
    // Ten moves of 15 across and 20 down lead from (100, 300) to (250, 500), where the finger
    // lifts.
    for (int step = 1; step <= 10; ++step) screen.touch(2, 100 + 15 * step, 300 + 20 * step);
    screen.touch(1, 250, 500);
    screen.draw(frame, kNoon + 100ms);
    EXPECT_EQ(count_touch_colored(frame), 0) << "the dot outlives the touch";
    EXPECT_GT(count(frame, trail), 0) << "no trail";  // the newest part is still near full colour
    EXPECT_TRUE(screen.dirty(kNoon + 200ms)) << "a fading trail needs redrawing";
    // That is 100 ms more than the trail's life after the previous draw, so even its newest part
    // is gone.
    screen.draw(frame, kNoon + 200ms + Screen::kTrailLife);
    EXPECT_EQ(count(frame, trail), 0);
    EXPECT_FALSE(screen.dirty(kNoon + 300ms + Screen::kTrailLife));
}

TEST(Screen, TakesInputFromOneThreadWhileAnotherDraws) {
    Screen screen("Pixel", 360, 800);
    // Text is added at i = 0, 10, ... 390, which makes 40 letters. If an update were lost while
    // the other thread draws, the count at the end would fall short.
    std::thread input([&] {
        for (int i = 0; i < 400; ++i) {
            screen.touch(i == 0 ? 0 : 2, i % 360, i % 800);
            if (i % 10 == 0) screen.text("x");
        }
        screen.touch(1, 123, 456);
    });
    Frame frame;
    for (int i = 0; i < 100; ++i) screen.draw(frame, kNoon + i * 16ms);
    // Joining first means the last draw sees all the input, including the final release.
    input.join();
    screen.draw(frame, kNoon + 2s);
    EXPECT_NE(find_label(screen.labels(), "UP 123,456"), nullptr);
    std::string typed;
    for (const auto& label : screen.labels())
        if (label.text.starts_with('x')) typed += label.text;
    EXPECT_EQ(typed, std::string(40, 'x'));
}

// ---- Through the encoder and back ----

TEST(Encoder, ConfigIsTheSpsThenThePps) {
    H264Encoder encoder(360, 800, 30, 2'000'000);
    Bytes config = encoder.config();
    ASSERT_GE(config.size(), 5u);
    // 0x67 behind the start code is the header byte of an SPS.
    EXPECT_EQ(Bytes(config.begin(), config.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(nal_types(config), (std::vector<int>{nal_type::kSps, nal_type::kPps}));
    // Constrained baseline: profile 66 with constraint_set1.
    auto sps = split_nal_units(config).front();
    // Byte 0 is the unit's header, byte 1 the profile and byte 2 the constraint flags, where 0x40
    // is constraint_set1.
    EXPECT_EQ(sps[1], 66);
    EXPECT_TRUE(sps[2] & 0x40);
}

TEST(Encoder, RefusesBadSettingsAndMalformedFrames) {
    EXPECT_THROW(H264Encoder(360, 800, 0, 1'000'000), EncoderError);
    H264Encoder encoder(64, 64, 30, 500'000);
    Frame frame;
    frame.resize(64, 64);
    std::vector<std::pair<const char*, Frame>> bad = {{"empty", {}}};
    // emplace_back returns the new pair, so each line copies the good frame and spoils one thing
    // in the copy.
    bad.emplace_back("short chroma", frame).second.u.pop_back();
    bad.emplace_back("odd width", frame).second.width = 63;
    bad.emplace_back("no luma", frame).second.y.clear();
    for (const auto& [name, picture] : bad) {
        EXPECT_THROW(encoder.encode(picture, 0), EncoderError) << name;
    }
    // The same encoder takes a good frame after the refusals, so a rejected one leaves it usable.
    EXPECT_EQ(encoder.encode(frame, 0).size(), 1u);
}

TEST(Encoder, MakesAKeyFrameEveryTwoSeconds) {
    Screen screen("Pixel", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    std::vector<int> keys;
    for (int i = 0; i < 125; ++i) {
        // The finger moves on with each frame, so the encoder has a new picture to code each time.
        screen.touch(i == 0 ? 0 : 2, 100 + i, 300 + i);
        auto packets = encoder.encode(screen.draw(kNoon + i * 33ms), i * 33'333);
        ASSERT_EQ(packets.size(), 1u);
        if (packets[0].key) keys.push_back(i);
    }
    // Two seconds at 30 frames per second are 60 frames. Frame 60 has the time 60 * 33,333 =
    // 1,999,980 us, just short of two seconds, so the distance holds in frames and not in
    // timestamps.
    EXPECT_EQ(keys, (std::vector<int>{0, 60, 120}));
}

TEST(Encoder, MovesATimeThatDoesNotGrowJustPastThePreviousOne) {
    H264Encoder encoder(64, 64, 30, 500'000);
    Frame frame;
    frame.resize(64, 64);
    // One encoder runs through the rows, so their order matters. 500 comes after 1001 was given
    // out and becomes 1002; 40,000 is already larger and stays as it is.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
        {1000, 1000}, {1000, 1001}, {500, 1002}, {40'000, 40'000}, {40'001, 40'001}};
    for (const auto& [given, want] : cases) {
        auto packets = encoder.encode(frame, given);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].pts_us, want) << given;
    }
}

TEST(Encoder, ThirtyFramesOfInputDecodeOneForOne) {
    Screen screen("Pixel 7", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    Decoder decoder;
    // The packets carry no SPS or PPS, as checked below, so the decoder can't start without the
    // config.
    decoder.configure(encoder.config());
    Frame frame;
    int decoded = 0;
    for (int i = 0; i < 30; ++i) {
        screen.touch(i == 0 ? 0 : 2, 60 + 8 * i, 200 + 15 * i);
        if (i % 5 == 0) screen.text(fmt::format("frame {} ", i));
        if (i % 7 == 0) screen.key(i % 2, 29 + i, 0x1000);
        if (i % 9 == 0) screen.scroll(180, 400, 0, i % 2 ? 1.0f : -1.0f);
        auto now = kNoon + i * 33ms;
        screen.draw(frame, now);
        std::int64_t pts = i * 33'333;
        auto packets = encoder.encode(frame, pts);
        ASSERT_EQ(packets.size(), 1u) << "frame " << i;
        const Packet& packet = packets.front();
        EXPECT_EQ(packet.pts_us, pts);
        // Thirty frames stay below the key frame distance of 60, so the first is the only key
        // frame.
        EXPECT_EQ(packet.key, i == 0) << "frame " << i;
        EXPECT_TRUE(starts_with_long_start_code(packet.annexb));
        std::vector<int> types = nal_types(packet.annexb);
        ASSERT_FALSE(types.empty());
        // A picture may be split into several slices, but they have to agree: IDR slices in a key
        // frame and plain ones otherwise.
        int slices = 0;
        for (int type : types) {
            EXPECT_NE(type, nal_type::kSps) << "frame " << i;
            EXPECT_NE(type, nal_type::kPps) << "frame " << i;
            if (type == nal_type::kSlice || type == nal_type::kIdrSlice) {
                ++slices;
                EXPECT_EQ(type == nal_type::kIdrSlice, packet.key) << "frame " << i;
            }
        }
        EXPECT_GE(slices, 1);
        auto pictures = decoder.decode(packet);
        // A picture for each packet at once means no reordering and no delay, which a live view
        // needs.
        ASSERT_EQ(pictures.size(), 1u) << "frame " << i << " did not come out at once";
        EXPECT_EQ(pictures[0].key, packet.key);
        EXPECT_EQ(pictures[0].pts, pts);
        EXPECT_EQ(pictures[0].picture.width, 360);
        EXPECT_EQ(pictures[0].picture.height, 800);
        ++decoded;
    }
    // Nothing may come out when draining, or a picture had been held back.
    EXPECT_TRUE(decoder.flush().empty());
    EXPECT_EQ(decoded, 30);
    EXPECT_EQ(take_complaints(), std::vector<std::string>{});
}

TEST(Encoder, TheTouchDotIsWhereTheFingerIsAndNowhereElse) {
    struct Case {
        const char* where;
        int x, y;
    };
    const std::vector<Case> cases = {
        {"middle", 180, 400},
        {"top left", 12, 12},
        {"over the status bar", 300, 10},
        {"over a card's text", 60, 300},
        {"bottom right", 347, 787},
        {"over the clock", 120, 80},
        {"odd pixel", 91, 515},
    };
    Screen screen("Pixel", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    Decoder decoder;
    decoder.configure(encoder.config());
    std::int64_t pts = 0;
    Decoded before = round_trip(encoder, decoder, screen.draw(kNoon), pts);
    // Shows that the screen itself has nothing in the touch colour, without which the later counts
    // of stray samples would mean little.
    EXPECT_EQ(count_touch_colored(before.picture), 0) << "touch colour with no touch";

    // The three extra pixels allow for the chroma grid and for colour that encoding spreads past
    // the rim.
    double reach = screen.touch_radius() + 3;
    // The dot's area is pi * r * r pixels, and one chroma sample covers four. A radius of 10 would
    // give 0.6 * 314 / 4, so at least 47 samples. The 0.6 leaves room for rim samples that don't
    // keep their colour and for a dot cut off at the edge.
    int expected = static_cast<int>(0.6 * M_PI * screen.touch_radius() * screen.touch_radius() / 4);
    for (const auto& c : cases) {
        screen.touch(0, c.x, c.y);
        // Two frames, so the dot is seen in a key frame and in a predicted one.
        for (int repeat = 0; repeat < 2; ++repeat) {
            pts += 33'333;
            // The screen's time follows the stream's, so the clock ticks and trails fade as they
            // would live.
            Decoded got = round_trip(encoder, decoder, screen.draw(kNoon + pts * 1us), pts);
            DotSearch dot = find_dot(got.picture, c.x, c.y, reach);
            EXPECT_GE(dot.inside, expected) << c.where;
            EXPECT_EQ(dot.elsewhere, 0) << c.where;
            EXPECT_NEAR(dot.centre_luma, Screen::touch_color().y, 12) << c.where;
        }
        // Lifts the finger before the next case, or the old dot would count as stray colour there.
        screen.touch(1, c.x, c.y);
    }
    EXPECT_EQ(take_complaints(), std::vector<std::string>{});
}

TEST(Encoder, LabelsReadBackFromTheDecodedVideoAndTheClockTicks) {
    Screen screen("Talvio Sim", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    Decoder decoder;
    decoder.configure(encoder.config());
    screen.text("Hello, phone! 0123456789\nabc xyz {[(<>)]} @#$%&*");
    screen.key(0, 29, 0x1000);
    screen.scroll(12, 34, -0.25f, 1.0f);
    screen.touch(0, 300, 700);
    screen.draw(kNoon);  // the touch's trail has faded by the frames below

    std::int64_t pts = 0;
    // Draws at the given time, sends the picture through the codec and reads back each label of
    // that same draw. The ASSERT leaves only the lambda, so a missing clock doesn't end the test
    // itself.
    auto check_frame = [&](Screen::Time now, const std::string& clock) {
        Frame frame = screen.draw(now);
        Decoded got = round_trip(encoder, decoder, frame, pts);
        pts += 33'333;
        auto labels = screen.labels();
        ASSERT_NE(find_label(labels, clock), nullptr) << clock;
        for (const auto& label : labels) {
            EXPECT_EQ(read_label(got.picture, label), label.text);
        }
    };
    // The two times lie on either side of a full minute, so both the seconds and the minutes have
    // to change.
    check_frame(kNoon + 59s, "12:00:59");
    EXPECT_FALSE(screen.dirty(kNoon + 59s + 500ms));
    EXPECT_TRUE(screen.dirty(kNoon + 60s));
    check_frame(kNoon + 60s, "12:01:00");
    EXPECT_EQ(take_complaints(), std::vector<std::string>{});
}

TEST(Encoder, RestartMakesTheNextFrameAKeyFrame) {
    Screen screen("Pixel", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    Decoder decoder;
    decoder.configure(encoder.config());
    std::int64_t pts = 0;
    // Sends one frame through encoder and decoder and returns whether it was a key frame. The
    // touch moves with the time: at 33,333 us x is 10 + 3 = 13.
    auto next = [&] {
        screen.touch(0, 10 + static_cast<int>(pts / 10'000), 100);
        auto packets = encoder.encode(screen.draw(kNoon + pts * 1us), pts);
        pts += 33'333;
        EXPECT_EQ(packets.size(), 1u);
        for (const auto& packet : packets) EXPECT_EQ(decoder.decode(packet).size(), 1u);
        return packets.empty() ? false : packets.front().key;
    };
    EXPECT_TRUE(next());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(next()) << i;
    encoder.restart();
    Bytes config = encoder.config();
    EXPECT_EQ(nal_types(config), (std::vector<int>{nal_type::kSps, nal_type::kPps}));
    // Has to come before the next decode, because the config is put in front of that packet.
    decoder.configure(config);
    EXPECT_TRUE(next());
    EXPECT_FALSE(next());

    // Turned: a new size, a new config, and the decoder follows.
    screen.rotate();
    // After the turn the screen reports 800x360, and the encoder has to take that size before it
    // gets a frame of it.
    encoder.restart(screen.width(), screen.height());
    EXPECT_EQ(encoder.width(), 800);
    decoder.configure(encoder.config());
    auto packets = encoder.encode(screen.draw(kNoon + 5s), pts);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].key);
    // The same decoder goes on. It learns the new size from the config in front of this packet.
    auto pictures = decoder.decode(packets[0]);
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].picture.width, 800);
    EXPECT_EQ(pictures[0].picture.height, 360);
    EXPECT_EQ(take_complaints(), std::vector<std::string>{});
}

TEST(Encoder, PhoneSizesAndLimitedSizesEncodeWithTheDotInPlace) {
    struct Case {
        VideoSize screen;
        int max_size;
        VideoSize video;
    };
    const std::vector<Case> cases = {
        {{1080, 2400}, 0, {1080, 2400}},   {{720, 1600}, 0, {720, 1600}},
        {{1079, 2399}, 0, {1078, 2398}},   {{1080, 2400}, 1079, {486, 1078}},
        {{1080, 2400}, 1023, {460, 1022}}, {{2400, 1080}, 801, {800, 360}},
    };
    for (const auto& c : cases) {
        std::string name = fmt::format("{}x{} max {}", c.screen.width, c.screen.height, c.max_size);
        Screen screen("Pixel", c.screen.width, c.screen.height);
        VideoSize video = fit_within({screen.width(), screen.height()}, c.max_size);
        EXPECT_EQ(video, c.video) << name;
        // The encoder gets the raw screen size, odd sides included, and has to arrive at the same
        // even size as the screen and fit_within. For 1079x2399 that is 1078x2398.
        H264Encoder encoder(c.screen.width, c.screen.height, 60, 8'000'000);
        // From here the frames drawn are larger than the video, so the encoder has to scale them
        // down.
        if (c.max_size) encoder.restart(video.width, video.height);
        EXPECT_EQ((VideoSize{encoder.width(), encoder.height()}), c.video) << name;
        Decoder decoder;
        decoder.configure(encoder.config());
        int x = screen.width() / 3, y = screen.height() * 2 / 3;
        screen.touch(0, x, y);
        for (int i = 0; i < 3; ++i) {
            std::int64_t pts = i * 16'667;
            Decoded got = round_trip(encoder, decoder, screen.draw(kNoon + pts * 1us), pts);
            ASSERT_EQ(got.picture.width, c.video.width) << name;
            ASSERT_EQ(got.picture.height, c.video.height) << name;
            // At 1080x2400 limited to 1079 the scale is 486 / 1080 = 0.45, so the touch at (360,
            // 1600) is looked for at (162, 720). The reach shrinks in the same way, with two
            // pixels added for rounding and for blur from scaling.
            double scale = static_cast<double>(c.video.width) / screen.width();
            DotSearch dot =
                find_dot(got.picture, static_cast<int>(x * scale), static_cast<int>(y * scale),
                         (screen.touch_radius() + 3) * scale + 2);
            EXPECT_GT(dot.inside, 0) << name;
            EXPECT_EQ(dot.elsewhere, 0) << name;
        }
    }
    EXPECT_EQ(take_complaints(), std::vector<std::string>{});
}

TEST(Encoder, TheFfmpegCommandLineAcceptsTheStream) {
    // Declared first and so destroyed last, after everything that uses the folder.
    talvio::sim_testing::TempDir dir("video");
    auto file = dir.path() / "phone.h264";
    Screen screen("Pixel", 360, 800);
    H264Encoder encoder(360, 800, 30, 2'000'000);
    {
        std::ofstream out(file, std::ios::binary);
        // The parameter sets go in once, at the start, since the packets don't contain them and
        // ffmpeg needs them before the first picture.
        Bytes config = encoder.config();
        out.write(reinterpret_cast<const char*>(config.data()),
                  static_cast<std::streamsize>(config.size()));
        for (int i = 0; i < 30; ++i) {
            screen.touch(i == 0 ? 0 : 2, 100 + 5 * i, 200 + 10 * i);
            for (const auto& packet : encoder.encode(screen.draw(kNoon + i * 33ms), i * 33'333))
                out.write(reinterpret_cast<const char*>(packet.annexb.data()),
                          static_cast<std::streamsize>(packet.annexb.size()));
        }
        // The stream is closed at the end of this block, which puts the buffered bytes on disk
        // before ffmpeg opens the file.
        ASSERT_TRUE(out.good());
    }
    // Decodes the file and throws the pictures away. At this log level ffmpeg prints nothing but
    // errors, so empty output means a clean run.
    EXPECT_EQ(run(fmt::format("ffmpeg -nostdin -v error -i '{}' -f null -", file.string())), "");
    // With -count_frames ffprobe really decodes the stream, so 30 means that each encoded frame
    // gave a picture. The profile name follows from profile 66 together with constraint_set1.
    EXPECT_EQ(run(fmt::format("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=profile,width,height,has_b_frames,nb_read_frames "
                              "-of default=noprint_wrappers=1 '{}'",
                              file.string())),
              "profile=Constrained Baseline\nwidth=360\nheight=800\nhas_b_frames=0\n"
              "nb_read_frames=30\n");
}

}  // namespace
}  // namespace talvio::phone_sim
