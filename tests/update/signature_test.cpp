/*
 * Checks which keys, signatures and trusted comments the updater accepts, and the exact text of
 * each refusal. The fixture writes a package and makes a key; a test signs the contents with
 * KeyPair or the minisign tool, then passes the texts to verify or verify_comment. Both helpers
 * parse the key first and the signature second, and return the first error they meet. The refusals
 * are tables of cases, most of which spoil one thing and leave the rest valid, so that the error
 * can be traced to it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

// Descriptors that no child inherits, read as bytes.
#ifdef _WIN32
constexpr int kPrivate = O_BINARY | O_NOINHERIT;
#else
// Linux does not tell text from binary files, so closing on exec is the one flag needed here.
constexpr int kPrivate = O_CLOEXEC;
#endif
using test::to_base64;

std::string read_file(const fs::path& path) {
    // Binary mode keeps line ends as they are on Windows; a changed byte would change the base64
    // made from the text.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view data) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a caller opens it.
    std::ofstream(path, std::ios::binary) << data;
}

// Verifies as the updater does: from an open descriptor.
std::expected<void, std::string> verify(const fs::path& file, const std::string& key,
                                        const std::string& signature) {
    // The key is parsed before the signature and the file is opened last, so a malformed text is
    // reported without the package being read.
    auto public_key = parse_public_key(key);
    if (!public_key) return std::unexpected(public_key.error());
    auto parsed = parse_signature(signature);
    if (!parsed) return std::unexpected(parsed.error());
    const int fd = ::open(file.string().c_str(), O_RDONLY | kPrivate);
    if (fd < 0) return std::unexpected("the test file does not open");
    // The result is held until the descriptor is closed, so a refusal closes it too.
    auto verified = verify_file(fd, *public_key, *parsed);
    ::close(fd);
    return verified;
}

// Takes no package: the trusted comment is checked against the key and the signature text alone.
std::expected<void, std::string> verify_comment(const std::string& key,
                                                const std::string& signature,
                                                std::string_view expected) {
    auto public_key = parse_public_key(key);
    if (!public_key) return std::unexpected(public_key.error());
    auto parsed = parse_signature(signature);
    if (!parsed) return std::unexpected(parsed.error());
    return verify_trusted_comment(*public_key, *parsed, expected);
}

constexpr std::string_view kLegacy =
    "The update's signature is in minisign's legacy form, which is not accepted; sign the "
    "package again without -l.";

// Members are built in the order they are declared, so dir has to stand before package and key
// before any test signs with it.
class Signatures : public ::testing::Test {
  protected:
    sim_testing::TempDir dir{"update"};
    fs::path package = dir.path() / "talvio.tar.gz";
    // 300007 bytes, with an ending unlike the rest, so that a check which stops early gives
    // another digest.
    std::string contents = std::string(300000, 'x') + "the end";
    KeyPair key = KeyPair::make();

    void SetUp() override { write_file(package, contents); }
};

TEST_F(Signatures, OnlyThePrehashedFormIsAccepted) {
    auto good = verify(package, key.public_key_setting(), key.sign(contents));
    // The message is evaluated only when the check fails, which is the one case where error() may
    // be called.
    EXPECT_TRUE(good) << good.error();
    // The legacy form signs the file itself, which would have to be read into memory whole.
    auto legacy = verify(package, key.public_key_setting(), key.sign(contents, false));
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(), kLegacy);
}

// What was downloaded into the descriptor is what is checked, from its first byte.
TEST_F(Signatures, VerifiesTheDescriptorFromItsStart) {
#ifdef _WIN32
    // The skip returns from the test, so nothing below it runs on Windows.
    GTEST_SKIP() << "Windows does not delete a file the C runtime holds open; removing the "
                    "download once it is open is the Linux updater's way";
#endif
    auto public_key = parse_public_key(key.public_key_setting());
    auto signature = parse_signature(key.sign(contents));
    ASSERT_TRUE(public_key && signature);
    const int fd = ::open(package.string().c_str(), O_RDWR | kPrivate);
    ASSERT_GE(fd, 0);
    // Leaves the offset at the end of the file, where a plain read gives nothing; verify_file has
    // to go back to the start by itself.
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(contents.size()));
    // On Linux an open descriptor keeps the removed file's bytes, while its path leads nowhere, so
    // the check cannot open the file by name again.
    fs::remove(package);  // as the updater does once the file is open
    auto verified = verify_file(fd, *public_key, *signature);
    EXPECT_TRUE(verified) << verified.error();
    // Twice over the same descriptor gives the same answer.
    EXPECT_TRUE(verify_file(fd, *public_key, *signature));
    ::close(fd);
}

// The trusted comment binds the signature to one release; anything else is refused, and only a
// comment that the key signed is quoted.
TEST_F(Signatures, TheTrustedCommentMustNameTheRelease) {
    const std::string release = release_comment("0.3.0", "linux-x86_64");
    EXPECT_EQ(release, "talvio 0.3.0 linux-x86_64");
    auto good =
        verify_comment(key.public_key_setting(), key.sign(contents, true, release), release);
    EXPECT_TRUE(good) << good.error();

    // Only the outer base64 is undone, which leaves the comment as plain text between the two
    // signature lines.
    std::string forged = test::from_base64(key.sign(contents, true, "talvio 0.1.0 linux-x86_64"));
    // Both texts are 12 characters long. The comment now names the wanted release, so only its
    // signature can give the change away.
    forged.replace(forged.find("talvio 0.1.0"), 12, "talvio 0.3.0");
    KeyPair other = KeyPair::make();
    struct Case {
        const char* name;
        std::string signature;
        std::string error;
    };
    // Where another key or the legacy form is the reason, the comment names the right release, so
    // the comment cannot be what is refused. The case with one space after the release shows that
    // the comparison is exact and not by prefix.
    const Case cases[] = {
        {"an older version", key.sign(contents, true, "talvio 0.1.0 linux-x86_64"),
         "The update's signature is for \"talvio 0.1.0 linux-x86_64\", not \"talvio 0.3.0 "
         "linux-x86_64\"."},
        {"another computer", key.sign(contents, true, "talvio 0.3.0 windows-x86_64"),
         "The update's signature is for \"talvio 0.3.0 windows-x86_64\", not \"talvio 0.3.0 "
         "linux-x86_64\"."},
        {"minisign's own comment", key.sign(contents, true, "timestamp:1797237586\tfile:x.tar.gz"),
         "The update's signature is for \"timestamp:1797237586\tfile:x.tar.gz\", not \"talvio "
         "0.3.0 linux-x86_64\"."},
        {"more after the release", key.sign(contents, true, release + " "),
         "The update's signature is for \"talvio 0.3.0 linux-x86_64 \", not \"talvio 0.3.0 "
         "linux-x86_64\"."},
        {"another product", key.sign(contents, true, "Talvio 0.3.0 linux-x86_64"),
         "The update's signature is for \"Talvio 0.3.0 linux-x86_64\", not \"talvio 0.3.0 "
         "linux-x86_64\"."},
        {"comment changed after signing", to_base64(forged),
         "The update's trusted comment does not match its signature."},
        {"another key", other.sign(contents, true, release),
         "The update was signed with another key (" + key_id_text(other.id) +
             "; this build trusts " + key_id_text(key.id) + ")."},
        {"legacy form", key.sign(contents, false, release), std::string(kLegacy)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_comment(key.public_key_setting(), c.signature, release);
        // Stops this test if the signature was accepted, since there would be no error to read on
        // the next line.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(Signatures, RefusesWhatDoesNotVerify) {
    const std::string good = key.sign(contents);
    KeyPair other = KeyPair::make();
    KeyPair same_id_other_key = KeyPair::make();
    // With equal ids the comparison of ids passes, and the refusal has to come from the signature
    // itself.
    same_id_other_key.id = key.id;

    std::string tampered = contents;
    // Flips the lowest bit, turning one 'x' into 'y', and keeps the length, so the size cannot
    // reveal the change.
    tampered[1000] ^= 1;
    fs::path tampered_file = dir.path() / "tampered.tar.gz";
    write_file(tampered_file, tampered);

    // The trusted comment changed after signing: the file signature alone still holds.
    std::string forged = test::from_base64(key.sign(contents, true, "file:talvio.tar.gz"));
    // 11 is the length of the text taken out; the new one is a character longer, which the line
    // format allows.
    forged.replace(forged.find("file:talvio"), 11, "file:malware");
    forged = to_base64(forged);

    struct Case {
        const char* name;
        fs::path file;
        std::string key;
        std::string signature;
        std::string error_start;
    };
    // A changed trusted comment is refused even with an untouched package, so verify_file checks
    // both signatures. The key of another algorithm has the right 42 bytes but begins with "AA"
    // instead of "Ed", so its length alone does not betray it.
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
#ifdef _WIN32
    GTEST_SKIP() << "runs Debian's minisign, a Linux program, which a Windows program under Wine "
                    "cannot start with its output and exit status";
#endif
    fs::path tool = "/usr/bin/minisign";
    ASSERT_TRUE(fs::exists(tool)) << "minisign is installed by scripts/setup";
    const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec";
    // -W makes a secret key without a password, so neither this run nor the signing runs below
    // wait for one to be typed.
    auto made = run_to_end({tool, {"-G", "-W", "-p", pub.string(), "-s", sec.string()}});
    ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : made.error());
    const std::string key_setting = to_base64(read_file(pub));
    // 152 characters are 38 groups of four, so the file has 112 to 114 bytes: 57 for the key line
    // with its line end, the rest for the comment line.
    EXPECT_EQ(key_setting.size(), 152u);

    // Signed as a release is signed.
    const fs::path sig = dir.path() / "prehashed.minisig";
    // The text after -t has to equal what release_comment builds for the same version and target,
    // or the comment check below fails.
    auto signed_ = run_to_end({tool,
                               {"-S", "-s", sec.string(), "-m", package.string(), "-x",
                                sig.string(), "-t", "talvio 0.3.0 linux-x86_64"}});
    ASSERT_TRUE(signed_ && signed_->succeeded()) << (signed_ ? signed_->err : signed_.error());
    const std::string signature = to_base64(read_file(sig));
    auto good = verify(package, key_setting, signature);
    EXPECT_TRUE(good) << good.error();
    auto bound = verify_comment(key_setting, signature, release_comment("0.3.0", "linux-x86_64"));
    EXPECT_TRUE(bound) << bound.error();
    std::string tampered = contents;
    // Changes only the last byte, from 'd' to '!', so the check has to read to the very end to see
    // it.
    tampered.back() = '!';
    write_file(dir.path() / "tampered", tampered);
    auto refused = verify(dir.path() / "tampered", key_setting, signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The update's signature does not match the downloaded package.");

    // The legacy form is refused however good it is.
    const fs::path legacy = dir.path() / "legacy.minisig";
    // -l asks for the legacy form; key, package and comment stay as before, so the form is the
    // only difference.
    auto signed_legacy = run_to_end({tool,
                                     {"-S", "-l", "-s", sec.string(), "-m", package.string(), "-x",
                                      legacy.string(), "-t", "talvio 0.3.0 linux-x86_64"}});
    ASSERT_TRUE(signed_legacy && signed_legacy->succeeded())
        << (signed_legacy ? signed_legacy->err : signed_legacy.error());
    auto old = verify(package, key_setting, to_base64(read_file(legacy)));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error(), kLegacy);
}

}  // namespace
}  // namespace talvio
