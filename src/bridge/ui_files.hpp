#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace talvio {

// One file of the built page, stored Brotli-compressed in the executable.
struct EmbeddedFile {
    const char* path;  // "/index.html", "/assets/index-<hash>.js", ...
    const char* mime;
    const std::uint8_t* brotli;
    std::size_t brotli_size;
    std::size_t size;  // decompressed
};

std::span<const EmbeddedFile> ui_files();

// The file served at a request path ("/" is the page); null for anything else.
const EmbeddedFile* find_ui_file(std::string_view path);

std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

}  // namespace talvio
