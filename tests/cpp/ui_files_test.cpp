/*
 * Checks the page and assets embedded in the program, and the rule for which links may leave the
 * app. One test looks files up by path, decompresses them and ties them together by searching the
 * page's HTML for the asset paths. The others feed the lookup, the decompression and the link rule
 * input they have to refuse.
 */
#include "bridge/ui_files.hpp"

#include <gtest/gtest.h>

#include "shell/link_policy.hpp"

namespace talvio {
namespace {

TEST(UiFiles, ThePageAndItsTwoAssetsDecompress) {
    auto files = ui_files();
    ASSERT_EQ(files.size(), 3u);
    const EmbeddedFile* page = find_ui_file("/");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page, find_ui_file("/index.html"));
    auto html = decompress(*page);
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE(html->find("<title>Talvio</title>"), std::string::npos);
    int scripts = 0, sheets = 0;
    for (const EmbeddedFile& file : files) {
        std::string path = file.path;
        auto body = decompress(file);
        ASSERT_TRUE(body) << path;
        EXPECT_EQ(body->size(), file.size);
        EXPECT_LT(file.brotli_size, file.size) << path;
        if (path.starts_with("/assets/") && path.ends_with(".js")) {
            ++scripts;
            // A page built against other assets would name other paths, and the lookup would find
            // nothing for them.
            EXPECT_NE(html->find(path), std::string::npos) << path;
        }
        if (path.starts_with("/assets/") && path.ends_with(".css")) {
            ++sheets;
            EXPECT_NE(html->find(path), std::string::npos) << path;
        }
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(sheets, 1);
}

TEST(UiFiles, NothingElseIsServed) {
    // Paths are compared as they stand: other case, a trailing slash or a doubled slash is enough
    // to miss, and ".." is not resolved.
    for (const char* path : {"", "/index.htm", "/assets", "/assets/", "/../index.html", "/bridge",
                             "//index.html", "/INDEX.HTML", "/index.html/"})
        EXPECT_EQ(find_ui_file(path), nullptr) << path;
}

TEST(UiFiles, DamagedDataIsReported) {
    const std::uint8_t garbage[] = {1, 2, 3, 4};
    // Four bytes of data that claim to unpack to ten.
    EmbeddedFile bad{"/x", "text/plain", garbage, sizeof garbage, 10};
    auto out = decompress(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "the embedded file /x is damaged");
}

TEST(LinkPolicy, OnlyWebMailAndPhoneLinksLeaveTheApp) {
    for (const char* url : {"https://example.org/help", "HTTP://example.org", "mailto:a@b.c",
                            "tel:+4930123", "http://192.168.1.5:8080/x"})
        EXPECT_TRUE(opens_externally(url)) << url;
    // A known scheme alone is not enough: "https:" and "mailto:" name no target, and
    // "http:relative" lacks the slashes.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "talvio://app/", "ftp://x",
                            "https:", "http:relative", "mailto:", "", "/relative", "smb://share",
                            "data:text/html,hi"})
        EXPECT_FALSE(opens_externally(url)) << url;
}

}  // namespace
}  // namespace talvio
