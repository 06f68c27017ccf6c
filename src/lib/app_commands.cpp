/*
 * Connects the page's named commands to the functions that do the work. Each registration gives a
 * name, the declared arguments, where the body runs and the body itself. A body reads its
 * arguments, calls into devices, wireless, sessions, recording or output folders, and returns JSON
 * or an error text, with small helpers for the common result shapes. Bodies that need shared state
 * hold references into the AppContext given at registration, so it must outlive every call made
 * through the registry.
 */
#include "lib/app_commands.hpp"

#include <chrono>

#include "lib/devices.hpp"
#include "lib/output_folders.hpp"
#include "lib/wireless.hpp"
#include "recorder/recording_commands.hpp"
#include "session/control_codec.hpp"
#include "session/registry.hpp"
#include "session/start_session.hpp"

namespace talvio {

namespace {

// JSON has no path type, so the page gets the folder as text.
CommandResult folder_result(const std::expected<std::filesystem::path, std::string>& folder) {
    if (!folder) return std::unexpected(folder.error());
    return Json(path_text(*folder));
}

CommandResult save_screenshot_command(const Args& args) {
    // The image arrives as the raw body of the call, not as a named argument, which is why its
    // registration lists none. A call without a body is refused before anything is saved.
    if (!args.body()) return std::unexpected("expected raw PNG bytes");
    auto path = save_screenshot(*args.body(), std::chrono::system_clock::now());
    if (!path) return std::unexpected(path.error());
    return Json(path_text(*path));
}

CommandResult devices_result(const std::expected<std::vector<DeviceRecord>, std::string>& found) {
    if (!found) return std::unexpected(found.error());
    // Made an array explicitly, so that finding no device gives [] and not some other empty value.
    Json list = Json::array();
    for (const DeviceRecord& device : *found) list.push_back(device_json(device));
    return list;
}

CommandResult text_result(const std::expected<std::string, std::string>& text) {
    if (!text) return std::unexpected(text.error());
    return Json(*text);
}

// Success carries no value here, so the page receives JSON null; a failure still carries its text.
CommandResult null_result(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
}

CommandResult start_session_command(AppContext& app, const Args& a) {
    // Options are decoded before the session start is attempted, so bad ones are reported without
    // touching the phone.
    auto options = decode_session_options(a.object("options"), a.duplicates("options"));
    if (!options) return std::unexpected(options.error());
    SessionEnvironment env{app.state,       app.events,          app.adb,
                           app.adb_command, app.write_clipboard, app.server_file};
    return start_session(env, a.string("serial"), *options, a.channel("onVideo"), a.caller());
}

CommandResult send_control_command(AppContext& app, const Args& a) {
    // Decoding comes before the lookup, so a malformed message is reported as such even when the
    // serial has no session.
    auto msg = decode_control_msg(a.object("msg"), a.duplicates("msg"));
    if (!msg) return std::unexpected(msg.error());
    auto session = find_session(app.state, a.string("serial"));
    if (!session) return std::unexpected(session.error());
    // The message is encoded to its wire form only once a session is there to take it; a failed
    // send becomes the command's error.
    return null_result((*session)->send_control(encode_control_msg(*msg)));
}

}  // namespace

void add_app_commands(CommandRegistry& registry, AppContext& app) {
    using enum RunsOn;
    using enum ArgType;
    // This reference names the context's own runner, so the [&adb] captures below refer to app.adb
    // and stay valid after this function returns.
    const AdbRunner& adb = app.adb;
    registry.add({"list_devices", {}, Worker, [&adb](const Args&) {
                      return devices_result(list_devices(adb));
                  }});
    registry.add({"connect_wireless", {{"address", String}}, Worker, [&adb](const Args& a) {
                      return text_result(connect_wireless(adb, a.string("address")));
                  }});
    registry.add({"disconnect_wireless", {{"address", String}}, Worker, [&adb](const Args& a) {
                      return null_result(disconnect_wireless(adb, a.string("address")));
                  }});
    registry.add({"enable_wireless", {{"serial", String}}, Worker, [&adb](const Args& a) {
                      return text_result(enable_wireless(adb, a.string("serial")));
                  }});
    // The names and types declared here must match what start_session_command reads; renaming one
    // means changing the body and the page as well.
    registry.add({"start_session",
                  {{"serial", String}, {"options", Object}, {"onVideo", Channel}},
                  Worker,
                  [&app](const Args& a) { return start_session_command(app, a); }});
    registry.add({"stop_session", {{"serial", String}}, Worker, [&app](const Args& a) {
                      return null_result(stop_session(app.state, a.string("serial")));
                  }});
    // send_control and set_muted are the only bodies placed on Loop: they look up a session and
    // hand it a small change. Work that may wait for adb or files belongs on a Worker.
    registry.add(
        {"send_control", {{"serial", String}, {"msg", Object}}, Loop, [&app](const Args& a) {
             return send_control_command(app, a);
         }});
    registry.add({"set_muted",
                  {{"serial", String}, {"muted", Boolean}},
                  Loop,
                  [&app](const Args& a) -> CommandResult {
                      auto session = find_session(app.state, a.string("serial"));
                      // A failed lookup ends the call before the flag is stored, so the page
                      // learns that the mute did not take effect.
                      if (!session) return std::unexpected(session.error());
                      (*session)->muted()->store(a.boolean("muted"));
                      return Json(nullptr);
                  }});
    registry.add(
        {"start_recording", {{"serial", String}, {"name", String}}, Worker, [&app](const Args& a) {
             return null_result(start_recording(app.state, a.string("serial"), a.string("name")));
         }});
    registry.add({"stop_recording", {{"serial", String}}, Worker, [&app](const Args& a) {
                      // Unlike start_recording, stopping is also given the event sink.
                      return null_result(stop_recording(app.state, app.events, a.string("serial")));
                  }});
    registry.add({"save_screenshot", {}, Worker, save_screenshot_command});
    // The two folder queries use neither the context nor any argument, so their bodies capture
    // nothing.
    registry.add({"screenshot_dir", {}, Worker, [](const Args&) {
                      return folder_result(screenshot_folder());
                  }});
    registry.add({"recording_dir", {}, Worker, [](const Args&) {
                      return folder_result(recording_folder());
                  }});
}

}  // namespace talvio
