#include "lib/explorer_reveal.hpp"

#include <windows.h>
// The shell's headers build on windows.h.
#include <objbase.h>
#include <shlobj.h>

#include <fmt/format.h>

#include "lib/output_folders.hpp"

namespace talvio {

std::expected<void, std::string> reveal_in_explorer(const std::filesystem::path& item) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(item, error);
    if (error || !std::filesystem::exists(absolute, error))
        return std::unexpected(path_text(item) + " does not exist.");
    // The shell's objects want COM on the calling thread; one set up already is kept as it is.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE found = nullptr;
    HRESULT result = SHParseDisplayName(absolute.c_str(), nullptr, &found, 0, nullptr);
    if (SUCCEEDED(result)) {
        // No children named: the item itself is selected in its parent folder.
        result = SHOpenFolderAndSelectItems(found, 0, nullptr, 0);
        CoTaskMemFree(found);
    }
    if (SUCCEEDED(com)) CoUninitialize();
    if (FAILED(result))
        return std::unexpected(fmt::format("Explorer could not show {} (error 0x{:08X}).",
                                           path_text(absolute),
                                           static_cast<unsigned long>(result)));
    return {};
}

}  // namespace talvio
