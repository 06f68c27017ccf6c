/*
 * Plays the shared sound queue on the default output device through RtAudio. Opening picks a host,
 * settles channels, rate and sample format from what the device reports, fills the callback state
 * and starts the stream; from then on RtAudio calls back for each buffer, and the callback renders
 * from the queue. The queue and the mute flag are shared with the caller, while the callback state
 * belongs to the returned object, whose destructor stops and closes the stream. RtAudio exceptions
 * caught while opening come back as error text.
 */
#include "audio/audio_output.hpp"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <cstdio>

#include "audio/playback.hpp"

namespace talvio {

namespace {

// Counted in frames, not bytes or samples: at 48 kHz, 256 frames last about 5.3 ms.
constexpr unsigned kPreferredBuffer = 256;

// The order in which a device's own formats are taken when it offers no float stereo at 48 kHz.
constexpr RtAudioFormat kFormatOrder[] = {RTAUDIO_FLOAT32, RTAUDIO_SINT16, RTAUDIO_SINT32,
                                          RTAUDIO_SINT24,  RTAUDIO_SINT8,  RTAUDIO_FLOAT64};

struct CallbackState {
    std::shared_ptr<SharedSoundQueue> queue;
    std::shared_ptr<std::atomic<bool>> muted;
    PlaybackState playback;
    unsigned channels;
    RtAudioFormat format;
};

int on_device_buffer(void* output, void*, unsigned frames, double, RtAudioStreamStatus,
                     void* data) {
    auto& state = *static_cast<CallbackState*>(data);
    // Relaxed is enough because no other data is published through this flag; a change takes
    // effect at the next buffer.
    bool muted = state.muted->load(std::memory_order_relaxed);
    auto queue = state.queue->lock();
    if (!queue) return 0;
    SoundQueue& q = **queue;
    // Only these three formats can arrive, since open_audio_output refuses each format that
    // unsupported_format_name gives a name. A format added here must be dropped there too.
    switch (state.format) {
        case RTAUDIO_FLOAT32:
            render<float, to_f32>(state.playback, q, muted, state.channels,
                                  static_cast<float*>(output), frames);
            break;
        case RTAUDIO_SINT16:
            render<std::int16_t, to_i16>(state.playback, q, muted, state.channels,
                                         static_cast<std::int16_t*>(output), frames);
            break;
        case RTAUDIO_SINT32:
            render<std::int32_t, to_i32>(state.playback, q, muted, state.channels,
                                         static_cast<std::int32_t*>(output), frames);
            break;
    }
    return 0;
}

void on_device_error(RtAudioError::Type, const std::string& text) {
    std::fprintf(stderr, "[audio] output error: %s\n", text.c_str());
}

class RtAudioOutput : public AudioOutput {
  public:
    RtAudioOutput(std::unique_ptr<RtAudio> audio, std::unique_ptr<CallbackState> state)
        : audio_(std::move(audio)), state_(std::move(state)) {}
    // Members are destroyed in reverse order, state_ before audio_, so the stream has to be closed
    // in this body. The catch matters because an exception leaving a destructor ends the program.
    ~RtAudioOutput() override {
        try {
            if (audio_->isStreamRunning()) audio_->stopStream();
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (const RtAudioError& error) {
            on_device_error(error.getType(), error.getMessage());
        }
    }

  private:
    std::unique_ptr<RtAudio> audio_;
    std::unique_ptr<CallbackState> state_;  // outlives the stream that calls into it
};

// The system's sound service: the sound server where there is one (it mixes and follows the
// user's choice of device), else the first host that has a device.
std::unique_ptr<RtAudio> open_host() {
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::vector<RtAudio::Api> order = {RtAudio::LINUX_PULSE, RtAudio::WINDOWS_WASAPI,
                                       RtAudio::MACOSX_CORE};
    // The remaining compiled hosts follow in RtAudio's order. A build with ALSA and PulseAudio
    // tries PulseAudio, skips the two not compiled in, then tries ALSA.
    for (RtAudio::Api api : compiled)
        if (std::find(order.begin(), order.end(), api) == order.end()) order.push_back(api);
    for (RtAudio::Api api : order) {
        if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
        try {
            auto audio = std::make_unique<RtAudio>(api);
            audio->showWarnings(false);
            if (audio->getDeviceCount() > 0) return audio;
        } catch (const RtAudioError&) {
        }
    }
    return nullptr;
}

}  // namespace

// An empty result means the callback can render the format. Zero, which choose_stream returns when
// nothing matched, ends up as "unknown".
std::string unsupported_format_name(unsigned long format) {
    switch (format) {
        case RTAUDIO_SINT8:
            return "i8";
        case RTAUDIO_SINT24:
            return "i24";
        case RTAUDIO_FLOAT64:
            return "f64";
        case RTAUDIO_FLOAT32:
        case RTAUDIO_SINT16:
        case RTAUDIO_SINT32:
            return "";
    }
    return "unknown";
}

StreamChoice choose_stream(const DeviceOffer& offer) {
    bool has_48k = std::find(offer.rates.begin(), offer.rates.end(), 48000u) != offer.rates.end();
    // This wins even over a different preferred rate. A mono float device falls through and still
    // gets float, but at the rate chosen below.
    if ((offer.formats & RTAUDIO_FLOAT32) && offer.channels >= 2 && has_48k)
        return {offer.channels, 48000, RTAUDIO_FLOAT32};
    unsigned long format = 0;
    for (RtAudioFormat candidate : kFormatOrder)
        if (offer.formats & candidate) {
            format = candidate;
            break;
        }
    // A preferred rate of 0 counts as none given: rates {44100, 96000} then yield 96000, the last
    // listed.
    unsigned rate = offer.preferred_rate  ? offer.preferred_rate
                    : offer.rates.empty() ? 48000
                                          : offer.rates.back();
    return {offer.channels, rate, format};
}

std::expected<std::unique_ptr<AudioOutput>, std::string> open_audio_output(
    std::shared_ptr<SharedSoundQueue> queue, std::shared_ptr<std::atomic<bool>> muted) {
    try {
        auto audio = open_host();
        if (!audio) return std::unexpected("no default output device");
        unsigned device = audio->getDefaultOutputDevice();
        RtAudio::DeviceInfo info = audio->getDeviceInfo(device);
        // open_host counts devices of any kind, so the default one may still have no output
        // channels.
        if (!info.probed || info.outputChannels == 0)
            return std::unexpected("no default output device");

        StreamChoice choice = choose_stream(
            {info.outputChannels, info.sampleRates, info.preferredSampleRate, info.nativeFormats});
        if (std::string name = unsupported_format_name(choice.format); !name.empty())
            return std::unexpected("unsupported sample format " + name);

        // The state is complete before the stream opens, as the callback may run as soon as the
        // stream starts.
        auto state = std::make_unique<CallbackState>();
        state->queue = std::move(queue);
        state->muted = std::move(muted);
        state->playback.step = kStreamRate / choice.rate;
        state->channels = choice.channels;
        state->format = choice.format;

        RtAudio::StreamParameters parameters;
        parameters.deviceId = device;
        parameters.nChannels = choice.channels;
        unsigned buffer = kPreferredBuffer;
        RtAudio::StreamOptions options;
        options.streamName = "Talvio";
        // RtAudio may write a different frame count into `buffer`; the callback goes by its own
        // `frames` argument.
        audio->openStream(&parameters, nullptr, choice.format, choice.rate, &buffer,
                          on_device_buffer, state.get(), &options, on_device_error);
        audio->startStream();
        // Moving the unique_ptr leaves the state at the same address, so the pointer given to
        // RtAudio stays valid.
        return std::make_unique<RtAudioOutput>(std::move(audio), std::move(state));
    } catch (const RtAudioError& error) {
        return std::unexpected(error.getMessage());
    }
}

}  // namespace talvio
