// The icon and version information Explorer shows for talvio-serve.exe.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "lib/identity.hpp"

namespace talvio {
namespace {

// Looks a name up in the 040904B0 string table. A missing or empty entry gives an empty string, so
// the caller's comparison fails with a readable message.
std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return {};
    // The length counts the terminating zero: "Talvio" is reported as 7 and copied as 6. The copy
    // is needed because the value points into `info`.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(WindowsResources, TalvioServeCarriesTheIconAndTheVersion) {
    // Joining with an empty wide literal makes the macro's narrow literal wide too.
    const std::wstring exe = L"" TALVIO_SERVE_EXE;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
    const std::string version = kVersion;
    EXPECT_EQ(version_string(info, L"ProductVersion"),
              std::wstring(version.begin(), version.end()));
    EXPECT_EQ(version_string(info, L"ProductName"), L"Talvio");
    EXPECT_EQ(version_string(info, L"OriginalFilename"), L"talvio-serve.exe");

    // Loading as a data file maps the resources without running the program's code.
    HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(1), RT_GROUP_ICON), nullptr);
    FreeLibrary(module);
}

}  // namespace
}  // namespace talvio
