/*
 * Decides from the scheme, compared without regard to case, whether an address may go to the
 * system's default handler.
 */
#include "shell/link_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace talvio {

bool opens_externally(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") return rest.starts_with("//") && rest.size() > 2;
    if (scheme == "mailto" || scheme == "tel") return !rest.empty();
    return false;
}

}  // namespace talvio
