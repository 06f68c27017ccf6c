/*
 * Supplies the update settings, either from constants compiled into the build or from a JSON file,
 * and judges separately whether they can be used. Reading a file does not test the endpoint or the
 * key: a missing or non-string member becomes an empty string, and it is check_update_config that
 * turns this into an error.
 */
#include "update/update_config.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "lib/json.hpp"
#include "update/update_settings.hpp"

namespace talvio {

UpdateConfig built_in_update_config() {
    return {kUpdateEndpoint, kUpdatePubkey, {}};
}

std::expected<UpdateConfig, std::string> read_update_config(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::unexpected(fmt::format("Could not read {}.", file.string()));
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so the is_object test below catches bad syntax and a wrong top-level type alike.
    Json json = Json::parse(text.str(), nullptr, false);
    auto member = [&](const char* key) -> std::string {
        auto value = json.find(key);
        return value != json.end() && value->is_string() ? value->get<std::string>() : "";
    };
    if (!json.is_object())
        return std::unexpected(fmt::format("{} is not a JSON object.", file.string()));
    UpdateConfig config{member("endpoint"), member("pubkey"), {}};
    // Joining with an absolute path yields that path alone, so the one expression serves both
    // forms.
    if (std::string authorities = member("certificateAuthorities"); !authorities.empty())
        config.certificate_authorities = file.parent_path() / authorities;
    if (auto deadline = json.find("downloadDeadlineSeconds"); deadline != json.end()) {
        // A day at most keeps the milliseconds of a timer in range.
        if (!deadline->is_number_unsigned() || deadline->get<std::uint64_t>() == 0 ||
            deadline->get<std::uint64_t>() > 86400)
            return std::unexpected(fmt::format(
                "{}: downloadDeadlineSeconds is not a number of seconds from 1 to 86400.",
                file.string()));
        config.download_deadline = std::chrono::seconds(deadline->get<std::uint64_t>());
    }
    return config;
}

std::expected<void, std::string> check_update_config(const UpdateConfig& config) {
    // Tested before the https prefix, which an empty endpoint would fail too with a misleading
    // message.
    if (config.endpoint.empty())
        return std::unexpected("This build has no update endpoint configured.");
    if (!config.endpoint.starts_with("https://"))
        return std::unexpected(
            fmt::format("The update endpoint is not an https address: {}", config.endpoint));
    if (config.pubkey.empty())
        return std::unexpected("The update endpoint is set, but this build has no update key.");
    return {};
}

}  // namespace talvio
