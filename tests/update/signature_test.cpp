#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/child_process.hpp"
#include "minisign_keys.hpp"
#include "sim/temp_dir.hpp"
#include "update/signature.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;
using test::KeyPair;
using test::to_base64;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::expected<void, std::string> verify(const fs::path& file, const std::string& key,
                                        const std::string& signature) {
    auto public_key = parse_public_key(key);
    if (!public_key) return std::unexpected(public_key.error());
    auto parsed = parse_signature(signature);
    if (!parsed) return std::unexpected(parsed.error());
    return verify_file(file, *public_key, *parsed);
}

class Signatures : public ::testing::Test {
  protected:
    sim_testing::TempDir dir{"update"};
    fs::path package = dir.path() / "talvio.tar.gz";
    std::string contents = std::string(300000, 'x') + "the end";
    KeyPair key = KeyPair::make();

    void SetUp() override { write_file(package, contents); }
};

TEST_F(Signatures, GoodSignaturesVerifyInBothForms) {
    for (bool prehashed : {true, false}) {
        auto result = verify(package, key.public_key_setting(), key.sign(contents, prehashed));
        EXPECT_TRUE(result) << (prehashed ? "prehashed: " : "legacy: ") << result.error();
    }
}

TEST_F(Signatures, RefusesWhatDoesNotVerify) {
    const std::string good = key.sign(contents);
    KeyPair other = KeyPair::make();
    KeyPair same_id_other_key = KeyPair::make();
    same_id_other_key.id = key.id;

    std::string tampered = contents;
    tampered[1000] ^= 1;
    fs::path tampered_file = dir.path() / "tampered.tar.gz";
    write_file(tampered_file, tampered);

    // The trusted comment changed after signing: the file signature alone still holds.
    std::string forged = test::from_base64(key.sign(contents, true, "file:talvio.tar.gz"));
    forged.replace(forged.find("file:talvio"), 11, "file:malware");
    forged = to_base64(forged);

    struct Case {
        const char* name;
        fs::path file;
        std::string key;
        std::string signature;
        std::string error_start;
    };
    const Case cases[] = {
        {"tampered package", tampered_file, key.public_key_setting(), good,
         "The update's signature does not match the downloaded package."},
        {"signed with another key", package, key.public_key_setting(), other.sign(contents),
         "The update was signed with another key (" + key_id_text(other.id) +
             "; this build trusts " + key_id_text(key.id) + ")."},
        {"same key id, other key", package, key.public_key_setting(),
         same_id_other_key.sign(contents),
         "The update's signature does not match the downloaded package."},
        {"trusted comment changed", package, key.public_key_setting(), forged,
         "The update's trusted comment does not match its signature."},
        {"signature not base64", package, key.public_key_setting(), "not base64!",
         "The update's signature is malformed: it is not base64."},
        {"signature base64 of something else", package, key.public_key_setting(),
         to_base64("hello\nworld\n"),
         "The update's signature is malformed: it is not a minisign signature file."},
        {"key not base64", package, "%%%", good,
         "The update public key of this build is malformed: it is not base64."},
        {"key of another algorithm", package,
         to_base64("untrusted comment: x\n" + to_base64(std::string(42, 'A')) + "\n"), good,
         "The update public key of this build is malformed: its key line is not an Ed25519 key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify(c.file, c.key, c.signature);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error_start);
    }
}

// The real minisign tool makes the key and the signatures a release would carry.
TEST_F(Signatures, AcceptsKeysAndSignaturesOfTheMinisignTool) {
    fs::path tool = "/usr/bin/minisign";
    ASSERT_TRUE(fs::exists(tool)) << "minisign is installed by scripts/setup";
    const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec";
    auto made = run_to_end({tool, {"-G", "-W", "-p", pub.string(), "-s", sec.string()}});
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error());
    const std::string key_setting = to_base64(read_file(pub));
    EXPECT_EQ(key_setting.size(), 152u);

    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const fs::path sig = dir.path() / (legacy ? "legacy.minisig" : "prehashed.minisig");
        std::vector<std::string> args{
            "-S",         "-s", sec.string(),        "-m", package.string(), "-x",
            sig.string(), "-t", "file:talvio.tar.gz"};
        if (legacy) args.insert(args.begin() + 1, "-l");
        auto signed_ = run_to_end({tool, args});
        ASSERT_TRUE(signed_ && signed_->succeeded()) << (signed_ ? signed_->err : signed_.error());
        const std::string signature = to_base64(read_file(sig));
        auto good = verify(package, key_setting, signature);
        EXPECT_TRUE(good) << good.error();

        std::string tampered = contents;
        tampered.back() = '!';
        write_file(dir.path() / "tampered", tampered);
        EXPECT_FALSE(verify(dir.path() / "tampered", key_setting, signature));
    }
}

}  // namespace
}  // namespace talvio
