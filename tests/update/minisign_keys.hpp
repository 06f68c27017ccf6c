/*
 * Makes a fresh Ed25519 key pair and writes it, and what it signs, in the line layout of minisign.
 * KeyPair::make fills the key, then public_key_setting and sign put the same id into their lines,
 * so a signature can be matched to its key. Both encode twice: binary lines become base64 inside
 * the text, and the whole text is base64 again.
 */
#pragma once

// Throwaway minisign-style keys and signatures made with libsodium, for the tests only.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "update/signature.hpp"

namespace talvio::test {

inline std::string to_base64(const void* data, std::size_t size) {
    // The length counts the terminating zero: 42 bytes give 56 characters and a buffer of 57.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
}

inline std::string to_base64(std::string_view text) {
    return to_base64(text.data(), text.size());
}

inline std::string from_base64(std::string_view text) {
    // Decoded bytes are fewer than their base64 characters, so the text's own size is room enough
    // until the resize.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                      text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(length);
    return out;
}

struct KeyPair {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> public_key{};
    // libsodium keeps the public key in the second half of the secret key, hence 64 bytes.
    std::array<std::uint8_t, 64> secret_key{};

    static KeyPair make() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
        KeyPair pair;
        crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
        randombytes_buf(pair.id.data(), pair.id.size());
        return pair;
    }

    // The base64 text a build carries as its update key.
    std::string public_key_setting() const {
        // 2 bytes of algorithm, 8 of id and 32 of key make 42, which is 56 characters of base64.
        std::vector<std::uint8_t> line{'E', 'd'};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), public_key.begin(), public_key.end());
        std::string text = "untrusted comment: minisign public key: " + key_id_text(id) + "\n" +
                           to_base64(line.data(), line.size()) + "\n";
        return to_base64(text);
    }

    // The base64 text of a detached signature file for `data`.
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted = "timestamp:1797237586\tfile:talvio.tar.gz") const {
        std::array<std::uint8_t, 64> digest;
        const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
        std::size_t length = data.size();
        // The prehashed form signs a 64-byte BLAKE2b digest in place of the data, whatever the
        // data's length.
        if (prehashed) {
            crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
            message = digest.data();
            length = digest.size();
        }
        std::array<std::uint8_t, 64> signature;
        crypto_sign_detached(signature.data(), nullptr, message, length, secret_key.data());
        // The second letter tells the reader which form was signed: 'D' for the digest, 'd' for
        // the data itself.
        std::vector<std::uint8_t> line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
        line.insert(line.end(), id.begin(), id.end());
        line.insert(line.end(), signature.begin(), signature.end());
        // The second signature covers the first one's 64 bytes and then the trusted comment, so
        // neither can be swapped alone.
        std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
        global_message.insert(global_message.end(), trusted.begin(), trusted.end());
        std::array<std::uint8_t, 64> global;
        crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                             secret_key.data());
        std::string file = "untrusted comment: signature from a test key\n" +
                           to_base64(line.data(), line.size()) + "\ntrusted comment: " + trusted +
                           "\n" + to_base64(global.data(), global.size()) + "\n";
        return to_base64(file);
    }
};

}  // namespace talvio::test
