/*
 * Connects requests to start and stop recording with the recorder slot of one phone's session.
 * Starting arms a recording that has no file yet, then asks the phone for the key frame that will
 * open one; stopping empties the slot, finishes the files and reports them in an event. The two
 * commands look the session up by serial and pass a failed lookup back unchanged.
 */
#include "recorder/recording_commands.hpp"

#include "lib/output_folders.hpp"
#include "recorder/recording.hpp"
#include "recorder/recording_names.hpp"
#include "session/control_codec.hpp"
#include "session/registry.hpp"

namespace talvio {

std::expected<void, std::string> start_recording(AppState& state, const std::string& serial,
                                                 std::string_view name) {
    auto folder = recording_folder();
    if (!folder) return std::unexpected(folder.error());
    auto base = *folder / clean_recording_name(name);
    auto session = find_session(state, serial);
    if (!session) return std::unexpected(session.error());
    // Arming comes before the reset request, so the key frame it provokes finds the recording in
    // the slot. When one is already there, nothing is sent to the phone.
    auto armed = arm_recording(*(*session)->recorder(),
                               std::make_unique<MovieRecording>(base, (*session)->has_audio()));
    if (!armed) return armed;
    // The phone restarts its encoder: parameter sets and a key frame follow, opening the file.
    return (*session)->send_control(encode_control_msg(control::ResetVideo{}));
}

void stop_recording_of(Session& session, EventSink& events) {
    // The callback runs after the slot's lock is released, and not at all for an empty slot:
    // stop_recording then succeeds without an event.
    stop_recording_in(*session.recorder(), [&](RecordingEnd end) {
        events.emit("recording-stopped",
                    recording_stopped_payload(session.serial(), session.window(), end));
    });
}

std::expected<void, std::string> stop_recording(AppState& state, EventSink& events,
                                                const std::string& serial) {
    auto session = find_session(state, serial);
    if (!session) return std::unexpected(session.error());
    stop_recording_of(**session, events);
    return {};
}

}  // namespace talvio
