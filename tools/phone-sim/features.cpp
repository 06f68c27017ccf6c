/*
 * Derives a phone's feature list from its shell_v2 flag alone. The command prints that list once
 * the server and a transport are found, and has_feature searches the same list, so the two cannot
 * disagree.
 */
#include "features.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "adb_server.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {

std::vector<std::string> phone_features(const Phone& phone) {
    // A recent phone announces more, but adb 29 keeps only the ones it knows itself. Phones
    // before Android 7 announce none.
    if (!phone.shell_v2) return {};
    return {"shell_v2",         "cmd",          "stat_v2", "ls_v2",
            "fixed_push_mkdir", "apex",         "abb",     "fixed_push_symlink_timestamp",
            "abb_exec",         "remount_shell"};
}

// Compares whole names, so "abb" matches its own entry and not "abb_exec". For a phone without
// shell_v2 the answer is always false.
bool has_feature(const Phone& phone, std::string_view feature) {
    auto list = phone_features(phone);
    return std::find(list.begin(), list.end(), feature) != list.end();
}

Outcome features(const Invocation& invocation, Context& context) {
    if (auto down = reach_server(context, {"error: cannot connect to daemon"})) return *down;
    auto transport = select_transport(context, invocation.serial);
    if (!transport) return failure(fmt::format("error: {}\n", transport.error()));
    std::string text;
    for (const auto& name : phone_features(*transport->phone)) text += name + "\n";
    return answer(text);
}

}  // namespace talvio::phone_sim
