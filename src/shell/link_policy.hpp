#pragma once

#include <string_view>

namespace talvio {

// Addresses the page may hand to the system's default handler.
bool opens_externally(std::string_view url);

}  // namespace talvio
