/*
 * Reads the phone's raw sound from a socket and passes each packet to two places: the queue the
 * output device drains, and the recorder. The four-byte codec comes first and decides whether
 * there is sound at all; then the device is opened and the page is told how that went. After that
 * come packets, each a 12-byte head and a payload, until the stream ends or a head announces too
 * much.
 */
#include "audio/audio_thread.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <thread>
#include <vector>

#include "lib/bytes.hpp"
#include "session/session.hpp"

namespace talvio {

std::optional<std::string> audio_codec_problem(std::uint32_t codec_id) {
    switch (codec_id) {
        case 0:
            return "Sound needs Android 11 or newer.";
        case 1:
            return "The phone could not capture sound.";
        case kRawAudioCodec:
            return std::nullopt;
    }
    return fmt::format("Unexpected audio format ({:08x}).", codec_id);
}

namespace {

void emit_status(AudioInputs& in, const std::optional<std::string>& problem) {
    Json payload = session_event_payload(in.serial, in.window);
    payload["state"] = problem ? "unavailable" : "playing";
    payload["message"] = problem ? Json(*problem) : Json(nullptr);
    in.events->emit("audio-status", payload);
}

}  // namespace

void receive_audio(AudioInputs& in) {
    BufferedReader reader(in.audio, 65536);
    std::array<std::uint8_t, 4> codec;
    // A stream that ends before the codec is whole returns without any status.
    if (!reader.read_exact(codec)) return;
    if (auto problem = audio_codec_problem(static_cast<std::uint32_t>(read_be(codec)))) {
        emit_status(in, problem);
        return;
    }

    auto queue = make_sound_queue();
    auto output = in.open_output(queue, in.muted);
    if (!output) {
        emit_status(in, "No sound output on this computer: " + output.error());
        return;
    }
    emit_status(in, std::nullopt);

    auto report_recording = [&](RecordingEnd end) {
        in.events->emit("recording-stopped", recording_stopped_payload(in.serial, in.window, end));
    };
    std::vector<std::uint8_t> payload;
    while (true) {
        std::array<std::uint8_t, 12> head;
        if (!reader.read_exact(head)) break;
        std::uint64_t word = read_be(std::span(head).first(8));
        auto size = static_cast<std::size_t>(read_be(std::span(head).subspan(8)));
        // Checked before the buffer grows, as the 32-bit size could ask for nearly 4 GiB.
        if (size > kMaxAudioPayload) {
            std::fprintf(
                stderr, "[audio] the phone announced a sound packet of %zu bytes; the sound ends\n",
                size);
            break;
        }
        if (payload.size() < size) payload.resize(size);
        auto packet = std::span(payload).first(size);
        if (!reader.read_exact(packet)) break;
        if ((word >> 62) & 1) continue;  // configuration: nothing to play for raw sound
        // Keeps whole stereo frames: a 10-byte payload gives 10 / 4 * 4 = 8 bytes, so two frames.
        auto frames = packet.first(size / 4 * 4);
        (void)queue->with([&](SoundQueue& q) { q.push_packet(frames); });
        offer_audio(*in.recorder, word & ((std::uint64_t{1} << 61) - 1), frames, report_recording);
    }
    output->reset();
}

void start_audio_thread(AudioInputs inputs) {
    // The lambda owns the inputs, but events is a plain pointer, so the sink must outlive this
    // thread.
    std::thread([inputs = std::move(inputs)]() mutable { receive_audio(inputs); }).detach();
}

}  // namespace talvio
