/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium. The
 * parse functions turn base64 of a whole file into fixed-size fields, checking each length before
 * any bytes are taken. verify_trusted_comment checks which release a signature is for, which needs
 * no package, and verify_file checks the package's content. Neither does the other's work, so a
 * caller who wants both facts has to call both.
 */
#include "update/signature.hpp"

#include <sodium.h>

#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "lib/text.hpp"

namespace talvio {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is the signed comment, where one extra
// byte would break the check.
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init has to succeed before other libsodium calls. It returns 1 when it has already run,
// so only a negative result is a failure. The static runs it once, even with several threads.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    // Four characters give three bytes, and the extra three cover a remainder: 56 characters get
    // room for 45 bytes and decode to 42 without padding.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character that is not base64 and still
    // reports success, so the end has to be compared as well.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Does no bounds check: the caller must know that `bytes` holds at least `at` + N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::array<std::uint8_t, N> out;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
    return out;
}

// The id is only a label, checked first for a clearer message than a failed signature would give.
// It proves nothing about who signed.
std::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
    if (signature.key_id != key.key_id)
        return std::unexpected(
            fmt::format("The update was signed with another key ({}; this build trusts {}).",
                        key_id_text(signature.key_id), key_id_text(key.key_id)));
    return {};
}

// The second signature covers the 64 bytes of the first one followed by the comment. This ties the
// comment to one package: moved to another signature, it no longer verifies.
std::expected<void, std::string> check_global_signature(const PublicKey& key,
                                                        const Signature& signature) {
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected("The update's trusted comment does not match its signature.");
    return {};
}

// Reads errno, so it must be called right after the failed call.
std::string read_failed() {
    return fmt::format("Could not read the downloaded update: {}", std::strerror(errno));
}

}  // namespace

// The bytes 01 00 00 00 00 00 00 00 give "0000000000000001".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string text;
    // minisign stores the id little-endian and prints it as a number
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte)
        text += fmt::format("{:02X}", *byte);
    return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
    constexpr std::string_view kBad = "The update public key of this build is malformed";
    if (!sodium_ready()) return std::unexpected("Could not start the signature library.");
    auto decoded = from_base64(trim(base64_text));
    if (!decoded) return std::unexpected(fmt::format("{}: it is not base64.", kBad));
    // A view into `decoded`, which has to stay alive while the lines are read.
    std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto parts = split_lines(text);
    if (parts.size() < 2 || !parts[0].starts_with(kUntrusted))
        return std::unexpected(fmt::format("{}: it has no comment line and key line.", kBad));
    auto key = from_base64(trim(parts[1]));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below.
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd')
        return std::unexpected(fmt::format("{}: its key line is not an Ed25519 key.", kBad));
    return PublicKey{take<8>(*key, 2), take<32>(*key, 10)};
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
    constexpr std::string_view kBad = "The update's signature is malformed";
    if (!sodium_ready()) return std::unexpected("Could not start the signature library.");
    auto decoded = from_base64(trim(base64_text));
    if (!decoded) return std::unexpected(fmt::format("{}: it is not base64.", kBad));
    std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    auto parts = split_lines(text);
    // The four lines are an untrusted comment, the signature, the trusted comment and the
    // signature over that comment.
    if (parts.size() < 4 || !parts[0].starts_with(kUntrusted) || !parts[2].starts_with(kTrusted))
        return std::unexpected(fmt::format("{}: it is not a minisign signature file.", kBad));
    auto signature = from_base64(trim(parts[1]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Both forms pass
    // here so that the legacy one, "Ed", gets its own message; "ED" signs a hash of the file,
    // which is what verify_file computes.
    if (!signature || signature->size() != 74 || (*signature)[0] != 'E' ||
        ((*signature)[1] != 'd' && (*signature)[1] != 'D'))
        return std::unexpected(fmt::format("{}: its signature line is not Ed25519.", kBad));
    if ((*signature)[1] == 'd')
        return std::unexpected(
            "The update's signature is in minisign's legacy form, which is not accepted; sign the "
            "package again without -l.");
    auto global = from_base64(trim(parts[3]));
    if (!global || global->size() != 64)
        return std::unexpected(fmt::format("{}: its trusted comment signature is missing.", kBad));
    Signature out;
    out.key_id = take<8>(*signature, 2);
    out.signature = take<64>(*signature, 10);
    // Kept byte for byte, without trimming, because these bytes are signed.
    out.trusted_comment = std::string(parts[2].substr(kTrusted.size()));
    out.global_signature = take<64>(*global, 0);
    return out;
}

// For 1.2.0 on linux-x86_64 this gives "talvio 1.2.0 linux-x86_64". The comparison is exact, so
// the package has to be signed with precisely this comment.
std::string release_comment(std::string_view version, std::string_view target) {
    return fmt::format("talvio {} {}", version, target);
}

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature,
                                                        std::string_view expected) {
    if (!sodium_ready()) return std::unexpected("Could not start the signature library.");
    if (auto same_key = check_key_id(key, signature); !same_key) return same_key;
    // Only a comment the key signed is worth quoting.
    if (auto signed_ = check_global_signature(key, signature); !signed_) return signed_;
    // This is what stops a genuine signature for another version or platform from being accepted.
    if (signature.trusted_comment != expected)
        return std::unexpected(fmt::format("The update's signature is for \"{}\", not \"{}\".",
                                           utf8_lossy(signature.trusted_comment), expected));
    return {};
}

std::expected<void, std::string> verify_file(int fd, const PublicKey& key,
                                             const Signature& signature) {
    if (!sodium_ready()) return std::unexpected("Could not start the signature library.");
    if (auto same_key = check_key_id(key, signature); !same_key) return same_key;

    // Hashing must cover the whole file wherever the descriptor stands. Afterwards it is at the
    // end, so a later reader has to rewind.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(read_failed());
    crypto_generichash_state hash;
    // An unkeyed 64-byte BLAKE2b hash, the one minisign signs in its "ED" form.
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        // A read may return less than the buffer holds, so only zero means the end. Reading in 64
        // KiB pieces keeps memory use the same for any package size.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(read_failed());
        if (n == 0) break;
        crypto_generichash_update(&hash, buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_final(&hash, digest.data(), digest.size());
    // The signature is over the digest, not over the file's own bytes.
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                    key.key.data()) != 0)
        return std::unexpected("The update's signature does not match the downloaded package.");
    // The package alone matching is not enough: the trusted comment must be signed by the same
    // key.
    return check_global_signature(key, signature);
}

}  // namespace talvio
