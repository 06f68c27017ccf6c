#pragma once

// `adb devices [-l]` output.

#include <string>
#include <vector>

#include "transports.hpp"

namespace talvio::phone_sim {

std::string device_listing(const std::vector<Transport>& transports, bool long_form);

}  // namespace talvio::phone_sim
