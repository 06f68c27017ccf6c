#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvio {

// An Ed25519 key in the minisign form: base64 of a comment line and a line with "Ed", the 8-byte
// key id and the 32-byte public key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A detached minisign signature: base64 of the whole signature file.
struct Signature {
    bool prehashed = false;  // "ED": the signature covers the file's BLAKE2b-512 hash
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over the signature and trusted comment
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
std::expected<Signature, std::string> parse_signature(std::string_view base64_text);

// Checks the file against the signature made with the key, reading the file once.
std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             const PublicKey& key, const Signature& signature);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace talvio
