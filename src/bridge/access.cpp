/*
 * Decides who may use the bridge and writes the policy its page runs under. random_secret makes
 * the kind of secret that BridgeAccess compares with the caller's, next to an exact match of the
 * origin.
 */
#include "bridge/access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#if defined(__linux__)
#include <sys/random.h>
#elif defined(_WIN32)
// bcrypt.h builds on the types windows.h declares.
#include <windows.h>

#include <bcrypt.h>
#else
#include <stdlib.h>
#endif

namespace talvio {

bool same_secret(std::string_view a, std::string_view b) {
    // A different length returns at once; for equal lengths the loop visits each byte and gathers
    // the differences in diff.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool BridgeAccess::admits(std::string_view secret, std::string_view origin) const {
    // An empty stored secret admits nobody, even a caller that also sends an empty one.
    bool secret_ok = !secret_.empty() && same_secret(secret, secret_);
    bool origin_ok = std::ranges::find(origins_, origin) != origins_.end();
    return secret_ok && origin_ok;
}

std::string random_secret(std::size_t bytes) {
    std::string raw(bytes, '\0');
#if defined(__linux__)
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
        ssize_t got = getrandom(raw.data() + filled, bytes - filled, 0);
        if (got < 0) throw std::runtime_error("the system's random source failed");
        filled += static_cast<std::size_t>(got);
    }
#elif defined(_WIN32)
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(bytes),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("the system's random source failed");
#else
    arc4random_buf(raw.data(), bytes);
#endif
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : raw) {
        // High half first: byte 0x3f becomes "3f", so 32 bytes make 64 characters.
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

std::string page_policy(std::uint16_t bridge_port, PolicyIn where) {
    std::string policy = fmt::format(
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
        "connect-src ws://127.0.0.1:{0} http://127.0.0.1:{0}/call/; object-src 'none'; "
        "base-uri 'none'; form-action 'none'",
        bridge_port);
    if (where == PolicyIn::Header) policy += "; frame-ancestors 'none'";
    return policy;
}

}  // namespace talvio
