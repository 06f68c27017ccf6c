// The located adb is fixed once per process, so this search runs in a process of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "lib/adb_locator.hpp"
#include "lib/child_process.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

TEST(WindowsAdbLocator, FindsAdbExeUnderTheSdkNamedByTheEnvironmentInAnyLetters) {
    fs::path root = fs::temp_directory_path() /
                    (L"talvio-locator-" + std::to_wstring(GetCurrentProcessId()) + L"-Jää Ω");
    fs::create_directories(root / "platform-tools");
    fs::copy_file(TALVIO_TEST_CHILD, root / "platform-tools" / "adb.exe");
    // Set as the system stores them: wide, so the letters outside the ANSI code page stay.
    ASSERT_EQ(_wputenv_s(L"ANDROID_HOME", root.wstring().c_str()), 0);
    ASSERT_EQ(_wputenv_s(L"ADB", L""), 0);
    ASSERT_EQ(_wputenv_s(L"ANDROID_SDK_ROOT", L""), 0);

    auto found = locate_adb();
    ASSERT_TRUE(found) << "adb.exe was not found under " << root.string();
    std::error_code same_error;
    EXPECT_TRUE(fs::equivalent(*found, root / "platform-tools" / "adb.exe", same_error))
        << found->string();
    auto ran = run_to_end({*found, {"echo", "adb here"}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->out, "adb here\n");

    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace talvio
