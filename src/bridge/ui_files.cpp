/*
 * Finds the page's embedded files by request path with a linear search and unpacks one into a
 * fresh string at each call.
 */
#include "bridge/ui_files.hpp"

#include <brotli/decode.h>

namespace talvio {

extern const EmbeddedFile kUiFiles[];
extern const std::size_t kUiFileCount;

std::span<const EmbeddedFile> ui_files() {
    return {kUiFiles, kUiFileCount};
}

const EmbeddedFile* find_ui_file(std::string_view path) {
    if (path == "/") path = "/index.html";
    for (const EmbeddedFile& file : ui_files())
        if (path == file.path) return &file;
    return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the room available and comes back as the bytes written, so a file that unpacks
    // short is caught too.
    std::size_t size = out.size();
    auto result = BrotliDecoderDecompress(file.brotli_size, file.brotli, &size,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return std::unexpected(std::string("the embedded file ") + file.path + " is damaged");
    return out;
}

}  // namespace talvio
