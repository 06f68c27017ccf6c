/*
 * Turns the scenario text into a Scenario, with defaults filled in and bad input refused.
 * load_scenario reads the file and hands its text to parse_scenario, which parses the phones one
 * by one and then the top-level switches. Objects have their keys checked before their values are
 * read, and the read helpers add type and range checks. The first problem ends parsing with a
 * std::runtime_error that says where it is, so callers never get a half-filled Scenario.
 */
#include "scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace talvio::phone_sim {
namespace {

using nlohmann::json;

// A phone's state must match one of these words exactly, including case and the space in "no
// permissions".
constexpr std::array kStates = {"device",         "unauthorized", "offline",
                                "no permissions", "recovery",     "sideload",
                                "rescue",         "connecting",   "authorizing"};

// Being noreturn lets read end in its catch block without returning a value.
[[noreturn]] void fail(std::string_view where, std::string_view what) {
    throw std::runtime_error(fmt::format("scenario.json: {}: {}", where, what));
}

void reject_unknown_keys(const json& object, std::initializer_list<std::string_view> known,
                         std::string_view where) {
    // This check must come first: the parsers call it before anything else and then look up keys
    // as on an object. It also turns "server": null into an error instead of a default.
    if (!object.is_object()) fail(where, "must be an object");
    for (const auto& item : object.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            fail(where, fmt::format("unknown key '{}'", item.key()));
    }
}

// Only a missing key gives the fallback. A key that is present but null counts as the wrong type,
// so keys that allow null are handled before this is called.
template <class T>
T read(const json& object, const char* key, T fallback, std::string_view where) {
    auto found = object.find(key);
    if (found == object.end()) return fallback;
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        fail(where, fmt::format("'{}' has the wrong type ({})", key, found->type_name()));
    }
}

// Here null means the same as a missing key: no failure is scripted. An empty string is kept as a
// message, so it still switches the failure on.
std::optional<std::string> read_message(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) fail(key, "must be a string");
    return found->get<std::string>();
}

// "192.168.1.42" -> "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.42"
std::string wifi_route(const std::string& ip) {
    auto last_dot = ip.rfind('.');
    std::string subnet = last_dot == std::string::npos ? ip : ip.substr(0, last_dot) + ".0/24";
    return fmt::format("{} dev wlan0 proto kernel scope link src {}\n", subnet, ip);
}

bool is_network_serial(const std::string& serial) {
    return serial.find(':') != std::string::npos || serial.starts_with("emulator-");
}

template <class T>
std::optional<T> read_optional(const json& object, const char* key, std::string_view where) {
    // Null has to be caught here because read would reject it. The T{} passed on is never used, as
    // the key is known to exist by then.
    if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
    return read<T>(object, key, T{}, where);
}

// A missing delay is 0, while null is an error, unlike in read_count.
int read_delay(const json& object, const char* key, std::string_view where) {
    int value = read<int>(object, key, 0, where);
    if (value < 0) fail(where, fmt::format("'{}' must not be negative", key));
    return value;
}

// Keeps "not given" apart from 0, so callers can choose what a missing count means.
std::optional<std::int64_t> read_count(const json& object, const char* key,
                                       std::string_view where) {
    auto value = read_optional<std::int64_t>(object, key, where);
    if (value && *value < 0) fail(where, fmt::format("'{}' must not be negative", key));
    return value;
}

ServerQuirks parse_server(const json& object, const std::string& phone_where) {
    std::string where = phone_where + ".server";
    reject_unknown_keys(
        object,
        {"failBeforeReady", "neverReady", "startDelayMs", "readyDelayMs", "videoCodecId",
         "cutVideoAfter", "errorLogDelayMs", "audioCodecId", "unknownDeviceMessage"},
        where);
    ServerQuirks quirks;
    quirks.fail_before_ready = read_optional<std::string>(object, "failBeforeReady", where);
    quirks.never_ready = read<bool>(object, "neverReady", false, where);
    quirks.start_delay_ms = read_delay(object, "startDelayMs", where);
    quirks.ready_delay_ms = read_delay(object, "readyDelayMs", where);
    // Optional because 0 is a codec id a test may ask for; a plain 0 could not mean "send the
    // normal one".
    quirks.video_codec_id = read_optional<std::uint32_t>(object, "videoCodecId", where);
    quirks.cut_video_after = read_optional<int>(object, "cutVideoAfter", where);
    if (quirks.cut_video_after && *quirks.cut_video_after < 0)
        fail(where, "'cutVideoAfter' must not be negative");
    quirks.error_log_delay_ms = read_delay(object, "errorLogDelayMs", where);
    quirks.audio_codec_id = read_optional<std::uint32_t>(object, "audioCodecId", where);
    quirks.unknown_device_message = read_optional<int>(object, "unknownDeviceMessage", where);
    // The value is sent as a single type byte, so 255 is the largest that fits.
    if (quirks.unknown_device_message &&
        (*quirks.unknown_device_message < 0 || *quirks.unknown_device_message > 255))
        fail(where, "'unknownDeviceMessage' must be a byte");
    return quirks;
}

Replay parse_replay(const json& object, const std::string& phone_where) {
    std::string where = phone_where + ".replay";
    reject_unknown_keys(object, {"clip", "fps"}, where);
    Replay replay;
    auto clip = read<std::string>(object, "clip", "", where);
    // A missing clip and an empty string both end here, because the fallback is empty too.
    if (clip.empty()) fail(where, "'clip' is required");
    replay.clip = clip;
    // A relative path would depend on the working directory of whichever process opens it. Whether
    // the clip exists is not checked here.
    if (!replay.clip.is_absolute()) fail(where, "'clip' must be an absolute path");
    replay.fps = read<int>(object, "fps", replay.fps, where);
    if (replay.fps < 1 || replay.fps > 1000) fail(where, "'fps' must be 1 to 1000");
    return replay;
}

void parse_screen(const json& object, Phone& phone, const std::string& phone_where) {
    std::string where = phone_where + ".screen";
    reject_unknown_keys(object, {"width", "height"}, where);
    // Either side may be left out: {"width": 1080} gives 1080x1600. The range check below covers
    // the resulting pair.
    phone.screen_width = read<int>(object, "width", phone.screen_width, where);
    phone.screen_height = read<int>(object, "height", phone.screen_height, where);
    if (phone.screen_width < 16 || phone.screen_height < 16 || phone.screen_width > 8192 ||
        phone.screen_height > 8192)
        fail(where, "the size must be 16 to 8192 pixels each way");
}

Phone parse_phone(const json& object, int number) {
    std::string where = fmt::format("phones[{}]", number - 1);
    reject_unknown_keys(object, {"serial",      "state",
                                 "model",       "product",
                                 "device",      "usb",
                                 "transportId", "wifiIp",
                                 "routes",      "endlessRoutes",
                                 "tcpip",       "reachable",
                                 "screen",      "android",
                                 "shellV2",     "copyBytesPerSecond",
                                 "freeBytes",   "disconnectAfterBytes",
                                 "installMs",   "installFails",
                                 "server",      "replay"},
                        where);
    Phone phone;
    phone.serial = read<std::string>(object, "serial", "", where);
    if (phone.serial.empty()) fail(where, "'serial' is required");
    phone.state = read<std::string>(object, "state", phone.state, where);
    if (std::find(kStates.begin(), kStates.end(), phone.state) == kStates.end())
        fail(where, fmt::format("unknown state '{}'", phone.state));
    phone.model = read<std::string>(object, "model", phone.model, where);
    phone.product = read<std::string>(object, "product", phone.product, where);
    phone.device = read<std::string>(object, "device", phone.device, where);
    phone.usb = read<std::string>(
        object, "usb", is_network_serial(phone.serial) ? "" : fmt::format("usb:1-{}", number),
        where);
    phone.transport_id = read<int>(object, "transportId", number, where);
    // Three cases: no key gives the default address, null leaves the address empty, and anything
    // else must be a string. The key is looked up directly because read would refuse null.
    auto ip = object.find("wifiIp");
    if (ip == object.end())
        phone.wifi_ip = fmt::format("192.168.1.{}", 100 + number);
    else if (!ip->is_null())
        phone.wifi_ip = read<std::string>(object, "wifiIp", "", where);
    phone.routes = read<std::string>(object, "routes",
                                     phone.wifi_ip.empty() ? "" : wifi_route(phone.wifi_ip), where);
    // A closing newline keeps the last route a whole line, also when the text is printed
    // repeatedly.
    if (!phone.routes.empty() && !phone.routes.ends_with('\n')) phone.routes += '\n';
    phone.endless_routes = read<bool>(object, "endlessRoutes", false, where);
    phone.tcpip = read<std::string>(object, "tcpip", phone.tcpip, where);
    phone.reachable = read<std::vector<std::string>>(object, "reachable", {}, where);
    if (object.contains("screen")) parse_screen(object.at("screen"), phone, where);
    phone.android = read<std::string>(object, "android", phone.android, where);
    phone.shell_v2 = read<bool>(object, "shellV2", phone.shell_v2, where);
    // For the speed, missing, null and 0 all mean no throttling. Free space stays optional because
    // 0 there is a full phone, while no value is unlimited.
    phone.copy_bytes_per_second = read_count(object, "copyBytesPerSecond", where).value_or(0);
    phone.free_bytes = read_count(object, "freeBytes", where);
    phone.disconnect_after_bytes = read_count(object, "disconnectAfterBytes", where);
    phone.install_ms = read_delay(object, "installMs", where);
    phone.install_fails = read_optional<std::string>(object, "installFails", where);
    if (object.contains("server")) phone.server = parse_server(object.at("server"), where);
    if (object.contains("replay")) phone.replay = parse_replay(object.at("replay"), where);
    return phone;
}

}  // namespace

Scenario parse_scenario(std::string_view json_text) {
    json root;
    try {
        root = json::parse(json_text);
    } catch (const json::parse_error& error) {
        // Rethrown as the type fail uses, so callers handle broken JSON and bad values alike.
        throw std::runtime_error(fmt::format("scenario.json: {}", error.what()));
    }
    reject_unknown_keys(
        root,
        {"phones", "daemonRunning", "startServerFails", "devicesDaemonNotices", "connect",
         "pushFails", "forwardFails", "disconnectUnknownExit", "forwarderIdleMs", "hangs"},
        "top level");
    Scenario scenario;
    // value() needs an object, which the key check above has ensured. A null "phones" is returned
    // as it is and fails the list check.
    const json phones = root.value("phones", json::array());
    if (!phones.is_array()) fail("phones", "must be a list");
    for (const auto& object : phones) {
        // The list holds just the phones parsed so far, so its size plus one is this phone's
        // position.
        Phone phone = parse_phone(object, static_cast<int>(scenario.phones.size()) + 1);
        // find_phone returns the first match, so a second phone with the same serial could never
        // be reached.
        if (find_phone(scenario, phone.serial))
            fail("phones", fmt::format("serial '{}' appears twice", phone.serial));
        scenario.phones.push_back(std::move(phone));
    }
    // The fallbacks from here on repeat the initializers in Scenario. A missing file yields those
    // initializers and "{}" yields these, so change both together.
    scenario.daemon_running = read<bool>(root, "daemonRunning", true, "top level");
    scenario.start_server_fails = read_message(root, "startServerFails");
    scenario.devices_daemon_notices = read<int>(root, "devicesDaemonNotices", 0, "top level");
    scenario.connect = read<std::map<std::string, std::string>>(root, "connect", {}, "top level");
    scenario.push_fails = read_message(root, "pushFails");
    scenario.forward_fails = read_message(root, "forwardFails");
    scenario.disconnect_unknown_exit = read<int>(root, "disconnectUnknownExit", 1, "top level");
    scenario.forwarder_idle_ms = read<int>(root, "forwarderIdleMs", 20000, "top level");
    // Zero is refused too, not just negative times.
    if (scenario.forwarder_idle_ms <= 0) fail("top level", "'forwarderIdleMs' must be positive");
    scenario.hangs = read<std::vector<std::string>>(root, "hangs", {}, "top level");
    return scenario;
}

Scenario load_scenario(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives the defaults. An existing but empty file does not: its
    // empty text is invalid JSON and throws.
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_scenario(text.str());
}

// The pointer leads into scenario.phones, so it lasts only while that scenario lives and its list
// is not changed. The serial must match exactly, and null means there is no such phone.
const Phone* find_phone(const Scenario& scenario, std::string_view serial) {
    for (const auto& phone : scenario.phones) {
        if (phone.serial == serial) return &phone;
    }
    return nullptr;
}

}  // namespace talvio::phone_sim
