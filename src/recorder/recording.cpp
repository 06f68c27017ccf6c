#include "recorder/recording.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "lib/output_folders.hpp"
#include "recorder/annexb.hpp"
#include "recorder/recording_names.hpp"

namespace talvio {

namespace {

// Two phones recorded at once may start in the same second, under the same name: a free name
// is picked and its file made under this lock, so no two recordings ever share a file.
std::mutex naming;

}  // namespace

MovieRecording::MovieRecording(std::filesystem::path base, bool with_sound, std::size_t buffer_size)
    : base_(std::move(base)), with_sound_(with_sound), buffer_size_(buffer_size) {}

std::expected<void, std::string> MovieRecording::video(const VideoFrame& frame) {
    if (!frame.key) {
        // A recording begins with a key frame: until one opened a file, frames are dropped.
        if (!file_) return {};
        return file_->write_video(frame.pts, false, frame.payload);
    }
    if (file_ && !std::ranges::equal(file_->config(), frame.config)) {
        MovieWriter done = std::move(*file_);
        file_.reset();
        if (auto finished = done.finish(); !finished) return finished;
        finished_.push_back(done.path());
    }
    if (!file_) {
        // Without parameter sets, or without a picture to start from, the next key frame tries.
        if (frame.config.empty() || !has_picture(frame.payload)) return {};
        ++files_started_;
        std::lock_guard lock(naming);
        auto path = recording_file_path(base_, files_started_, path_taken);
        auto created = MovieWriter::create(
            path, {frame.config, frame.width, frame.height, frame.pts, with_sound_, buffer_size_});
        if (!created) return std::unexpected(created.error());
        file_.emplace(std::move(*created));
    }
    return file_->write_video(frame.pts, true, frame.payload);
}

std::expected<void, std::string> MovieRecording::write_video(const VideoFrame& frame) {
    // An exception would poison the slot and end the video thread; it ends the recording instead.
    try {
        return video(frame);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> MovieRecording::write_audio(std::uint64_t pts,
                                                             std::span<const std::uint8_t> frames) {
    if (!file_ || !with_sound_) return {};
    try {
        return file_->write_sound(pts, frames);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

RecordingEnd MovieRecording::finish(std::optional<std::string> error) {
    RecordingEnd end;
    try {
        if (file_) {
            MovieWriter last = std::move(*file_);
            file_.reset();
            if (auto finished = last.finish(); !finished) {
                end.error = error ? std::move(*error) : finished.error();
                return end;
            }
            finished_.push_back(last.path());
        }
        for (const auto& path : finished_) end.paths.push_back(path_text(path));
    } catch (const std::exception& e) {
        end.paths.clear();
        if (!error) error = e.what();
    }
    end.error = std::move(error);
    return end;
}

std::expected<void, std::string> arm_recording(RecorderSlot& slot,
                                               std::unique_ptr<Recording> recording) {
    auto held = slot.lock();
    if (!held) return std::unexpected(held.error());
    if (**held) return std::unexpected(std::string(kAlreadyRecording));
    **held = std::move(recording);
    return {};
}

}  // namespace talvio
