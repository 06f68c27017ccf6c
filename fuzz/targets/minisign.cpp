// Public keys and signatures in minisign's form, as a build or a manifest carries them: reading
// never fails badly, what is read is what the text holds (written out again it reads the same), and
// no made-up signature verifies with a key it was not made with.

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lib/text.hpp"
#include "update/signature.hpp"

namespace {

std::string base64(const void* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

template <typename... Parts>
std::string joined(const Parts&... parts) {
    std::vector<std::uint8_t> bytes;
    (bytes.insert(bytes.end(), std::begin(parts), std::end(parts)), ...);
    return base64(bytes.data(), bytes.size());
}

// A key of our own that no input was signed with.
const talvio::PublicKey& own_key() {
    static const talvio::PublicKey key = [] {
        FUZZ_CHECK(sodium_init() >= 0);
        talvio::PublicKey out;
        std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
        std::uint8_t seed[crypto_sign_SEEDBYTES] = {42};
        crypto_sign_seed_keypair(out.key.data(), secret, seed);
        return out;
    }();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talvio;
    // A signature is a member of the manifest, which the updater reads up to 1 MiB.
    if (size > (std::size_t{1} << 20)) return 0;
    const std::string_view text = fuzz::text_of(data, size);

    if (auto key = parse_public_key(text)) {
        const std::string tag = "Ed";
        const std::string file =
            "untrusted comment: again\n" + joined(tag, key->key_id, key->key) + "\n";
        auto again = parse_public_key(base64(file.data(), file.size()));
        FUZZ_CHECK(again && again->key_id == key->key_id && again->key == key->key);
        FUZZ_CHECK(key_id_text(key->key_id).size() == 16);
    } else {
        FUZZ_CHECK(is_utf8(key.error()));
    }

    auto signature = parse_signature(text);
    if (!signature) {
        FUZZ_CHECK(is_utf8(signature.error()));
        return 0;
    }
    FUZZ_CHECK(signature->trusted_comment.find('\n') == std::string::npos);
    const std::string tag = "ED";
    const std::string file = "untrusted comment: again\n" +
                             joined(tag, signature->key_id, signature->signature) +
                             "\ntrusted comment: " + signature->trusted_comment + "\n" +
                             joined(signature->global_signature) + "\n";
    auto again = parse_signature(base64(file.data(), file.size()));
    FUZZ_CHECK(again && again->key_id == signature->key_id &&
               again->signature == signature->signature &&
               again->trusted_comment == signature->trusted_comment &&
               again->global_signature == signature->global_signature);

    // Our key under the signature's id: the comment's signature cannot hold, so it is refused
    // before the comment is compared, and the error is fit for the page.
    PublicKey key = own_key();
    key.key_id = signature->key_id;
    auto bound = verify_trusted_comment(key, *signature, signature->trusted_comment);
    FUZZ_CHECK(!bound && is_utf8(bound.error()));
    return 0;
}
