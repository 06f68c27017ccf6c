/*
 * Derives socket names from the simulator folder and the phone's serial alone, so separate
 * processes reach the same name without exchanging it.
 */
#include "phone_sockets.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace talvio::phone_sim {
namespace {

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned keeps values above 127 from being sign-extended into the upper
    // hash bits.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::string phone_socket_name(const std::filesystem::path& sim_dir, std::string_view phone_serial,
                              std::string_view name) {
    std::error_code ignored;
    // One folder must give one name: "/tmp/sim", "/tmp/sim/" and "/tmp/./sim" hash alike.
    auto folder = std::filesystem::absolute(sim_dir, ignored).lexically_normal().string();
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    auto hash = fnv1a(folder + "\n" + std::string(phone_serial));
    return fmt::format("talvio-sim-{:012x}-{}", hash & 0xFFFFFFFFFFFFULL, name);
}

std::string remote_socket_name(const std::filesystem::path& sim_dir,
                               std::string_view phone_serial) {
    return phone_socket_name(sim_dir, phone_serial, "remote");
}

}  // namespace talvio::phone_sim
