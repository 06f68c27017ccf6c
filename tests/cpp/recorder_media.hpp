/*
 * Makes the recorder tests' input and judges their output. ffmpeg encodes a test picture to a raw
 * H.264 file, which is split into units and regrouped into parameter sets and one payload per
 * frame, while sound is computed directly as samples. On the way back, `expect_movie` combines the
 * ffprobe report with the messages of a complete decode and compares them with what the test
 * wanted. The ffmpeg and ffprobe programs must be installed under /usr/bin. Failures are reported
 * through googletest, so these helpers belong inside a running test.
 */
#pragma once

// Real media for the recorder's tests: H.264 made by Debian's ffmpeg with libx264, and checks of
// written movies with ffprobe and a full ffmpeg decode.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "lib/child_process.hpp"
#include "lib/json.hpp"

namespace talvio::testing {

using ByteVec = std::vector<std::uint8_t>;

// A file that can't be opened gives an empty vector, not an error.
inline ByteVec read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), {});
}

struct AccessUnit {
    ByteVec payload;  // Annex-B, 4-byte start codes
    bool key = false;
};

// One encoded stream as the phone delivers it: parameter sets apart, then one packet per frame.
struct H264Stream {
    ByteVec config;
    std::vector<AccessUnit> frames;
    std::uint32_t width = 0, height = 0;
};

// Units between 00 00 01 start codes, without the zeros that precede a start code.
inline std::vector<ByteVec> nal_units(const ByteVec& data) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i);
    std::vector<ByteVec> units;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t begin = starts[k] + 3;
        // A 4-byte start code is found at its second byte, so its leading zero would otherwise
        // stick to the unit before it. The last unit has no successor and keeps its bytes up to
        // the end of the data.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
        while (k + 1 < starts.size() && end > begin && data[end - 1] == 0) --end;
        units.emplace_back(data.begin() + begin, data.begin() + end);
    }
    return units;
}

inline void append_unit(ByteVec& out, const ByteVec& unit) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
}

// `seconds` of ffmpeg's test picture at 30 frames a second, a key frame every `gop` frames. The
// first frame carries the stream's parameter sets and x264's SEI, as they came from the encoder.
inline H264Stream encode_test_video(const std::filesystem::path& dir, int width, int height,
                                    double seconds, int gop = 30) {
    // Named by size only: a second call for the same size in the same directory overwrites the
    // file, which "-y" allows. The baseline profile has no B-frames, so frames are stored in
    // display order and tests can stamp them with steadily rising times.
    auto file = dir / ("video-" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
    auto size = std::to_string(width) + "x" + std::to_string(height);
    auto run = run_to_end({"/usr/bin/ffmpeg",
                           {"-v",
                            "error",
                            "-y",
                            "-f",
                            "lavfi",
                            "-i",
                            "testsrc=size=" + size + ":rate=30",
                            "-t",
                            std::to_string(seconds),
                            "-pix_fmt",
                            "yuv420p",
                            "-c:v",
                            "libx264",
                            "-profile:v",
                            "baseline",
                            "-g",
                            std::to_string(gop),
                            "-bsf:v",
                            "h264_mp4toannexb",
                            "-f",
                            "h264",
                            file.string()}});
    // Not an ASSERT, since that can only be used in functions returning void. After a failed run
    // the function goes on with whatever file there is.
    EXPECT_TRUE(run && run->succeeded()) << (run ? run->err : run.error());
    H264Stream stream;
    stream.width = static_cast<std::uint32_t>(width);
    stream.height = static_cast<std::uint32_t>(height);
    bool have_sps = false, have_pps = false;
    ByteVec pending;
    bool key = false;
    for (const ByteVec& unit : nal_units(read_bytes(file))) {
        // The low five bits of the first byte give the unit type: 7 is an SPS, 8 a PPS, 5 a slice
        // of a key picture and 1 a slice of another picture. 0x67 & 0x1f, for example, is 7.
        int type = unit.empty() ? 0 : unit[0] & 0x1f;
        // Only the first SPS and the first PPS go into `config`, even when the encoder repeats
        // them at later key frames.
        if (type == 7 && !have_sps) {
            append_unit(stream.config, unit);
            have_sps = true;
        } else if (type == 8 && !have_pps) {
            append_unit(stream.config, unit);
            have_pps = true;
        }
        // Parameter sets and SEI are kept here as well and travel in front of the next slice.
        append_unit(pending, unit);
        if (type == 5) key = true;
        // A slice closes the frame, which relies on the encoder writing one slice per picture.
        // `pending` is cleared after the move because a moved-from vector has no guaranteed
        // content.
        if (type == 1 || type == 5) {
            stream.frames.push_back({std::move(pending), key});
            pending.clear();
            key = false;
        }
    }
    return stream;
}

// Interleaved 16-bit stereo: a 440 Hz tone on the left, 660 Hz on the right.
inline ByteVec tone(std::uint64_t first_frame, std::size_t frames) {
    ByteVec out;
    out.reserve(frames * 4);
    for (std::size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(first_frame + i) / 48000.0;
        for (double hz : {440.0, 660.0}) {
            auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * t));
            out.push_back(static_cast<std::uint8_t>(v & 0xff));
            out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
        }
    }
    return out;
}

// Fields that ffprobe leaves out stay zero or empty, such as the width of a sound stream.
struct ProbedStream {
    std::string type, codec;
    int width = 0, height = 0;
    long frames = 0;       // frames decoded by ffprobe
    long duration_ts = 0;  // in the stream's time base
    int sample_rate = 0, channels = 0;
    double duration = 0;
};

struct ProbedMovie {
    std::string format;
    double duration = 0;
    std::uintmax_t size = 0;
    std::vector<ProbedStream> streams;
};

// "-count_frames" makes ffprobe decode the streams to count their frames instead of trusting the
// file's header. If the run or the parsing fails, an empty or unfilled result is returned and the
// caller's comparisons fail.
inline ProbedMovie probe(const std::filesystem::path& path) {
    ProbedMovie movie;
    auto run = run_to_end({"/usr/bin/ffprobe",
                           {"-v", "error", "-count_frames", "-show_streams", "-show_format", "-of",
                            "json", path.string()}});
    EXPECT_TRUE(run && run->succeeded()) << (run ? run->err : run.error());
    if (!run) return movie;
    EXPECT_EQ(run->err, "") << path;
    // The last argument turns off exceptions; bad JSON comes back as a discarded value.
    auto json = Json::parse(run->out, nullptr, false);
    if (json.is_discarded()) return movie;
    // ffprobe writes some numbers as JSON strings, such as "duration" and "sample_rate", and
    // others as plain numbers. Both forms are accepted, and a missing key counts as 0.
    auto number = [](const Json& j, const char* key) -> double {
        if (!j.contains(key)) return 0;
        return j[key].is_string() ? std::stod(j[key].get<std::string>()) : j[key].get<double>();
    };
    movie.format = json["format"].value("format_name", "");
    movie.duration = number(json["format"], "duration");
    movie.size = static_cast<std::uintmax_t>(number(json["format"], "size"));
    for (const Json& s : json["streams"]) {
        ProbedStream stream;
        stream.type = s.value("codec_type", "");
        stream.codec = s.value("codec_name", "");
        stream.width = s.value("width", 0);
        stream.height = s.value("height", 0);
        stream.frames = static_cast<long>(number(s, "nb_read_frames"));
        stream.duration_ts = s.value("duration_ts", 0L);
        stream.sample_rate = static_cast<int>(number(s, "sample_rate"));
        stream.channels = s.value("channels", 0);
        stream.duration = number(s, "duration");
        movie.streams.push_back(stream);
    }
    return movie;
}

// What ffmpeg says while decoding every stream of the file completely; empty when all is well.
inline std::string decode_errors(const std::filesystem::path& path) {
    auto run =
        run_to_end({"/usr/bin/ffmpeg", {"-v", "error", "-i", path.string(), "-f", "null", "-"}});
    if (!run) return run.error();
    if (!run->succeeded() && run->err.empty())
        return "ffmpeg exited with " + std::to_string(run->exit_code);
    return run->err;
}

struct Expected {
    std::uint32_t width = 0, height = 0;
    long video_frames = 0;
    double duration = 0;  // seconds, within 0.05
    bool sound = false;
    long sound_frames = -1;  // -1: not checked
};

// Checks the file with ffprobe and a full decode.
inline void expect_movie(const std::filesystem::path& path, const Expected& want) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    ProbedMovie movie = probe(path);
    EXPECT_NE(movie.format.find("mov"), std::string::npos);
    EXPECT_EQ(movie.size, std::filesystem::file_size(path));
    // The tolerance is wider than one frame of 33 ms, so a lost frame is caught by the exact frame
    // count below and not here.
    EXPECT_NEAR(movie.duration, want.duration, 0.05);
    // Must hold before the streams are indexed. The video is expected first and the sound second.
    ASSERT_EQ(movie.streams.size(), want.sound ? 2u : 1u);
    const ProbedStream& video = movie.streams[0];
    EXPECT_EQ(video.type, "video");
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, static_cast<int>(want.width));
    EXPECT_EQ(video.height, static_cast<int>(want.height));
    EXPECT_EQ(video.frames, want.video_frames);
    if (want.sound) {
        const ProbedStream& sound = movie.streams[1];
        EXPECT_EQ(sound.type, "audio");
        EXPECT_EQ(sound.codec, "pcm_s16le");
        EXPECT_EQ(sound.sample_rate, 48000);
        EXPECT_EQ(sound.channels, 2);
        if (want.sound_frames >= 0) {
            // Equal only if the sound track counts time in samples: one second at 48,000 Hz has to
            // read 48,000.
            EXPECT_EQ(sound.duration_ts, want.sound_frames);
        }
    }
    EXPECT_EQ(decode_errors(path), "");
}

}  // namespace talvio::testing
