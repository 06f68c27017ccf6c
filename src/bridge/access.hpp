#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// Who may open the bridge's WebSocket: a client that knows the per-process secret and whose page
// comes from one of our own origins. Browsers set Origin themselves, so another web page on this
// computer cannot pose as ours, and without the secret no other local program gets in.
class BridgeAccess {
  public:
    BridgeAccess(std::string secret, std::vector<std::string> origins)
        : secret_(std::move(secret)), origins_(std::move(origins)) {}

    bool admits(std::string_view secret, std::string_view origin) const;
    const std::string& secret() const { return secret_; }

  private:
    std::string secret_;
    std::vector<std::string> origins_;
};

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b);

// Hex text of n bytes from the operating system's random source.
std::string random_secret(std::size_t bytes);

// Where a page's Content-Security-Policy travels: a <meta> element cannot carry frame-ancestors.
enum class PolicyIn { Header, Meta };

// The page's Content-Security-Policy: its own scripts, styles and images, and no connection but
// the bridge's WebSocket and its posted calls on 127.0.0.1:<bridge_port>.
std::string page_policy(std::uint16_t bridge_port, PolicyIn where);

}  // namespace talvio
