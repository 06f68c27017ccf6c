#pragma once

#include <nlohmann/json.hpp>

namespace talvio {

// Insertion-ordered, because events and device records promise their key order.
using Json = nlohmann::ordered_json;

}  // namespace talvio
