/*
 * Feeds I420 frames to libx264 through libavcodec and hands back Annex B packets, with the
 * parameter sets kept apart. open() builds a whole encoder to one side and swaps it in only once
 * everything has worked; the constructor and both restarts go through it. Each encode() fills the
 * one reused picture, by copy or by scaling, stamps it with a growing time, sends it and lets
 * drain() collect what is ready. Nothing here locks, so calls on one encoder must not overlap.
 */
#include "video/encoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "video/annex_b.hpp"
#include "video/video_size.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace talvio::phone_sim {

namespace {

std::string av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// libav reports failure as a negative code and success as zero or more. AVERROR(EAGAIN) is
// negative too, so drain() must sort it out before calling this.
void check(int code, const char* what) {
    if (code < 0) throw EncoderError(fmt::format("H.264 encoder: {}: {}", what, av_error(code)));
}

}  // namespace

void quiet_codec_logs() {
    av_log_set_level(AV_LOG_WARNING);
}

// Owns every libav object of one encoder session, so replacing the whole struct replaces the
// session.
struct H264Encoder::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;

    // Each of these calls accepts null, so a Codec that open() abandons halfway frees just what it
    // had allocated.
    ~Codec() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&picture);
        avcodec_free_context(&context);
    }
};

H264Encoder::H264Encoder(int width, int height, int fps, std::int64_t bit_rate)
    : width_(even_size(width)), height_(even_size(height)), fps_(fps), bit_rate_(bit_rate) {
    // Checked before open(), which builds the frame rate and the key frame interval from it.
    if (fps <= 0) throw EncoderError(fmt::format("H.264 encoder: bad frame rate {}", fps));
    open();
}

// Defined here because unique_ptr can destroy a Codec only where the struct is complete; the
// header merely declares it.
H264Encoder::~H264Encoder() = default;

// Changes config_ and codec_ only in its last two lines. If anything before them throws, the
// previous session and its configuration stay usable, which restart() relies on.
void H264Encoder::open() {
    // Asked for by name, not by codec id, because the private options set below belong to libx264.
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264) throw EncoderError("H.264 encoder: this libavcodec was built without libx264");
    auto codec = std::make_unique<Codec>();
    codec->context = avcodec_alloc_context3(x264);
    codec->picture = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (!codec->context || !codec->picture || !codec->packet)
        throw EncoderError("H.264 encoder: out of memory");

    AVCodecContext* c = codec->context;
    c->width = width_;
    c->height = height_;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // These tags must agree with rgb() in color.hpp, which produces BT.601 limited range;
    // otherwise a player would convert the same bytes to different colours.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_primaries = AVCOL_PRI_SMPTE170M;
    c->color_trc = AVCOL_TRC_SMPTE170M;
    // Ticks of one microsecond, so pts_us goes in and comes out without conversion. The frame rate
    // has to be given separately, as the time base no longer hints at it.
    c->time_base = {1, 1'000'000};
    c->framerate = {fps_, 1};
    // Constant quality under a cap: a still screen costs next to nothing, as on a phone, and
    // motion never goes past the bit rate asked for.
    c->bit_rate = bit_rate_;
    c->rc_max_rate = bit_rate_;
    // One second's worth of bits at the cap. The field is an int, so larger 64-bit rates are
    // clamped to INT32_MAX.
    c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bit_rate_, INT32_MAX));
    // Counted in frames: 120 at 60 fps, so a key frame at least every two seconds.
    c->gop_size = 2 * fps_;
    c->max_b_frames = 0;
    // Parameter sets once, as extradata, rather than before every key frame.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Private options go in before avcodec_open2(), which is when libx264 reads them.
    check(av_opt_set(c->priv_data, "preset", "ultrafast", 0), "preset");
    // Turns off lookahead and frame-level threading, so a frame's packet is ready as soon as the
    // frame is sent.
    check(av_opt_set(c->priv_data, "tune", "zerolatency", 0), "tune");
    check(av_opt_set(c->priv_data, "profile", "baseline", 0), "profile");
    check(av_opt_set(c->priv_data, "crf", "23", 0), "quality");
    // Warnings and errors only: the simulated server's output is its log.
    check(av_opt_set(c->priv_data, "x264-params", "log=1", 0), "log level");
    check(avcodec_open2(c, x264, nullptr), fmt::format("open {}x{}", width_, height_).c_str());

    // Filled in by avcodec_open2(), so it cannot be read earlier. It may come in either of two
    // forms: avcC starts with version byte 1, while Annex B starts with the zeros of a start code.
    std::span<const std::uint8_t> extradata(c->extradata, c->extradata_size);
    std::vector<std::uint8_t> config;
    if (!extradata.empty() && extradata[0] == 1) {
        config = avcc_to_annex_b(extradata);
    } else {
        // Only the parameter sets: libx264 can put an SEI beside them.
        for (auto nal : split_nal_units(extradata)) {
            int type = type_of(nal);
            if (type == nal_type::kSps || type == nal_type::kPps) append_nal_unit(config, nal);
        }
    }
    if (config.empty()) throw EncoderError("H.264 encoder: libx264 gave no parameter sets");

    // Format and size must be set before av_frame_get_buffer(), which works out the planes from
    // them.
    AVFrame* picture = codec->picture;
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width_;
    picture->height = height_;
    picture->color_range = AVCOL_RANGE_MPEG;
    picture->colorspace = AVCOL_SPC_SMPTE170M;
    check(av_frame_get_buffer(picture, 0), "picture buffer");

    // The commit point: both are moves, and the old session is freed as codec_ is overwritten.
    config_ = std::move(config);
    codec_ = std::move(codec);
}

std::vector<Packet> H264Encoder::encode(const Frame& frame, std::int64_t pts_us) {
    // The planes are read through raw pointers below, so their sizes must match exactly: a
    // 720x1600 frame needs 1,152,000 luma bytes and 288,000 in each chroma plane.
    if (frame.width < 2 || frame.height < 2 || frame.width % 2 || frame.height % 2 ||
        frame.y.size() != static_cast<std::size_t>(frame.width) * frame.height ||
        frame.u.size() != frame.y.size() / 4 || frame.v.size() != frame.y.size() / 4) {
        throw EncoderError(
            fmt::format("H.264 encoder: malformed {}x{} frame", frame.width, frame.height));
    }
    AVFrame* picture = codec_->picture;
    // The encoder may still hold the last picture's buffer.
    check(av_frame_make_writable(picture), "picture buffer");

    const std::uint8_t* planes[3] = {frame.y.data(), frame.u.data(), frame.v.data()};
    int strides[3] = {frame.width, frame.chroma_width(), frame.chroma_width()};
    if (frame.width == width_ && frame.height == height_) {
        // Copied row by row, since libav may pad its rows while the frame's are packed.
        av_image_copy(picture->data, picture->linesize, planes, strides, AV_PIX_FMT_YUV420P, width_,
                      height_);
    } else {
        // Reuses the scaler while the sizes stay the same; otherwise it frees the old one and
        // returns another, so the result must always be stored back.
        codec_->scaler = sws_getCachedContext(
            codec_->scaler, frame.width, frame.height, AV_PIX_FMT_YUV420P, width_, height_,
            AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!codec_->scaler) throw EncoderError("H.264 encoder: cannot scale the frame");
        sws_scale(codec_->scaler, planes, strides, 0, frame.height, picture->data,
                  picture->linesize);
    }

    // After 1000, both 1000 and 900 become 1001. The first time is taken as it is. open() does not
    // reset last_pts_, so times keep growing across a restart.
    if (any_pts_ && pts_us <= last_pts_) pts_us = last_pts_ + 1;
    any_pts_ = true;
    last_pts_ = pts_us;
    picture->pts = pts_us;
    check(avcodec_send_frame(codec_->context, picture), "send frame");
    return drain();
}

// Run after every frame sent, so that finished packets do not pile up in the encoder and make it
// refuse the next frame.
std::vector<Packet> H264Encoder::drain() {
    std::vector<Packet> packets;
    AVPacket* packet = codec_->packet;
    while (true) {
        int status = avcodec_receive_packet(codec_->context, packet);
        // EAGAIN is the usual way out: the encoder wants another frame first.
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        check(status, "receive packet");
        Packet out;
        out.key = packet->flags & AV_PKT_FLAG_KEY;
        out.pts_us = packet->pts;
        // The parameter sets travel once, in config().
        for (auto nal : split_nal_units({packet->data, static_cast<std::size_t>(packet->size)})) {
            int type = type_of(nal);
            if (type != nal_type::kSps && type != nal_type::kPps) append_nal_unit(out.annexb, nal);
        }
        // Only after the loop above, because the NAL units are views into this packet's data.
        av_packet_unref(packet);
        packets.push_back(std::move(out));
    }
    return packets;
}

void H264Encoder::restart() {
    open();
}

// open() reads the size from the members, so they change first. If it fails they are put back, to
// match the old session that is still in codec_ and that encode() compares frames against.
void H264Encoder::restart(int width, int height) {
    int old_width = width_, old_height = height_;
    width_ = even_size(width);
    height_ = even_size(height);
    try {
        open();
    } catch (...) {
        width_ = old_width;
        height_ = old_height;
        throw;
    }
}

}  // namespace talvio::phone_sim
