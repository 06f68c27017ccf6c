#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/adb.hpp"

namespace talvio {

// The phone's IPv4 address on its Wi-Fi network from its `ip route` table, if it is on one.
std::optional<std::string> wifi_address(std::string_view routes);

// Host and port to connect to: the address as typed, with adb's port 5555 when it names none.
std::string connect_target(const std::string& address);

// Connects adb to host:port; the target itself on success.
std::expected<std::string, std::string> connect_device(const AdbRunner& adb,
                                                       const std::string& target);

std::expected<std::string, std::string> connect_wireless(const AdbRunner& adb,
                                                         const std::string& address);
std::expected<void, std::string> disconnect_wireless(const AdbRunner& adb,
                                                     const std::string& address);

// Switches a USB phone to debugging over Wi-Fi and connects to it; the address connected.
// `settle` waits for the phone's adb to restart in network mode.
std::expected<std::string, std::string> enable_wireless(
    const AdbRunner& adb, const std::string& serial, const std::function<void()>& settle = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });

}  // namespace talvio
