#pragma once

// `adb features`: what the phone's adbd and this adb 29 both support, one name a line.

#include <string>
#include <string_view>
#include <vector>

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"
#include "scenario.hpp"

namespace talvio::phone_sim {

// In the order the phone announces them.
std::vector<std::string> phone_features(const Phone& phone);
bool has_feature(const Phone& phone, std::string_view feature);

Outcome features(const Invocation& invocation, Context& context);

}  // namespace talvio::phone_sim
