#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvio {

// An Ed25519 key in the minisign form: base64 of a comment line and a line with "Ed", the 8-byte
// key id and the 32-byte public key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A detached minisign signature in the prehashed form ("ED": the signature covers the file's
// BLAKE2b-512 hash): base64 of the whole signature file.
struct Signature {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};  // over the signature and trusted comment
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
// Refuses the legacy form ("Ed"), which signs the file itself and so needs all of it in memory.
std::expected<Signature, std::string> parse_signature(std::string_view base64_text);

// The trusted comment that binds a signature to one release: "talvio <version> <target>".
std::string release_comment(std::string_view version, std::string_view target);

// Checks that the key signed the signature's trusted comment and that the comment is `expected`.
// It needs no file, so an offer can be refused before anything is downloaded.
std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature,
                                                        std::string_view expected);

// Checks the open file, read from its start to its end in pieces, against the signature made with
// the key (the trusted comment's signature too). The caller goes on using the same descriptor,
// so what was checked is what it reads.
std::expected<void, std::string> verify_file(int fd, const PublicKey& key,
                                             const Signature& signature);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace talvio
