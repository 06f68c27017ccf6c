#pragma once

#include <string>
#include <string_view>

namespace talvio {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace talvio
