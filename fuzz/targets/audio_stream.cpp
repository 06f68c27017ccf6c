// The phone's sound socket: the codec id, then packets of a 12-byte head and a payload, played
// through a stand-in output and handed to a recording.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_thread.hpp"
#include "fuzz_support.hpp"
#include "lib/bytes.hpp"

namespace {

using namespace talvio;

struct Written {
    std::uint64_t pts;
    std::vector<std::uint8_t> frames;
    bool operator==(const Written&) const = default;
};

struct RecordingStandIn : Recording {
    std::vector<Written>* written;
    explicit RecordingStandIn(std::vector<Written>* w) : written(w) {}
    std::expected<void, std::string> write_video(const VideoFrame&) override { return {}; }
    std::expected<void, std::string> write_audio(std::uint64_t pts,
                                                 std::span<const std::uint8_t> frames) override {
        FUZZ_CHECK(frames.size() % 4 == 0);
        written->push_back({pts, {frames.begin(), frames.end()}});
        return {};
    }
    RecordingEnd finish(std::optional<std::string>) override { return {}; }
};

struct Events : EventSink {
    std::vector<Json> statuses;
    void emit(std::string_view event, const Json& payload) override {
        FUZZ_CHECK(event == "audio-status");
        statuses.push_back(payload);
    }
};

struct OutputStandIn : AudioOutput {};

// What the stream holds for a recording, packet by packet, until it ends or breaks off; and how
// many frames the sound queue keeps at the end.
struct Expected {
    std::vector<Written> written;
    std::size_t queued = 0;
    bool large_short_read = false;
};

// A packet announced past the end of the input makes the thread size its buffer for it before
// the read comes up short, the path a small one takes too; above this it only slows the runs.
constexpr std::uint64_t kShortReadAllocation = 64 * 1024;

Expected expected_sound(const std::uint8_t* data, std::size_t size) {
    Expected out;
    std::size_t at = 4;
    while (size - at >= 12) {
        std::uint64_t word = read_be(std::span(data + at, 8));
        std::uint64_t length = read_be(std::span(data + at + 8, 4));
        at += 12;
        if (length > kMaxAudioPayload) break;
        if (size - at < length) {
            out.large_short_read = length > kShortReadAllocation;
            break;
        }
        if (!((word >> 62) & 1)) {
            std::size_t whole = length / 4 * 4;
            out.written.push_back(
                {word & ((std::uint64_t{1} << 61) - 1), {data + at, data + at + whole}});
            out.queued += whole / 4;
            if (out.queued > SoundQueue::kTrimAbove) out.queued = SoundQueue::kTrimTo;
        }
        at += length;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool raw = size >= 4 && read_be(std::span(data, 4)) == kRawAudioCodec;
    Expected expected = raw ? expected_sound(data, size) : Expected{};
    if (expected.large_short_read) return 0;
    std::vector<Written> written;
    Events events;
    std::shared_ptr<SharedSoundQueue> queue;
    {
        fuzz::FedSocket phone(data, size);
        auto recorder = make_recorder_slot();
        **recorder->lock() = std::make_unique<RecordingStandIn>(&written);
        AudioInputs in{"R58",
                       std::move(phone.socket()),
                       std::make_shared<std::atomic<bool>>(false),
                       recorder,
                       &events,
                       [&](std::shared_ptr<SharedSoundQueue> q, std::shared_ptr<std::atomic<bool>>)
                           -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
                           queue = q;
                           return std::make_unique<OutputStandIn>();
                       }};
        receive_audio(in);
    }
    if (size < 4) {
        FUZZ_CHECK(events.statuses.empty());
        return 0;
    }
    // One status, whatever follows the codec.
    FUZZ_CHECK(events.statuses.size() == 1);
    const Json& status = events.statuses[0];
    if (!raw) {
        FUZZ_CHECK(status["state"] == "unavailable");
        FUZZ_CHECK(status["message"].is_string());
        FUZZ_CHECK(written.empty() && !queue);
        return 0;
    }
    FUZZ_CHECK(status["state"] == "playing");
    FUZZ_CHECK(queue);
    FUZZ_CHECK(written == expected.written);
    std::size_t queued = *queue->with([](SoundQueue& q) { return q.size(); });
    FUZZ_CHECK(queued == expected.queued);
    FUZZ_CHECK(queued <= SoundQueue::kTrimAbove);
    return 0;
}
