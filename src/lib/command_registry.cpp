/*
 * Maps command names to their declarations and turns an incoming JSON call into a checked object
 * that is ready to run. add() fills the map; prepare() looks a name up, checks the declared
 * arguments, opens their channels and bundles the results in Args, which run() later hands to the
 * command's body. A bad call comes back as error text, while a mistake in the program, such as
 * adding a name twice, throws. A prepared call points at the spec inside the registry, so the
 * registry must outlive it.
 */
#include "lib/command_registry.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace talvio {

namespace {

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::String:
            return "a string";
        case ArgType::Boolean:
            return "a boolean";
        case ArgType::Integer:
            return "a whole number of 0 or more";
        case ArgType::Object:
            return "an object";
        case ArgType::Channel:
            return "a channel";
    }
    return "?";
}

bool has_type(const Json& value, ArgType type) {
    switch (type) {
        case ArgType::String:
            return value.is_string();
        case ArgType::Boolean:
            return value.is_boolean();
        // Tests how the number is stored, not just its value: a parsed 5 passes, while -1 and 5.0
        // fail.
        case ArgType::Integer:
            return value.is_number_unsigned();
        case ArgType::Object:
            return value.is_object();
        case ArgType::Channel: {
            // The object must hold its id and nothing else: {"channel": 7} passes, an extra member
            // or 4294967296 fails. The upper bound lets prepare() narrow the id to 32 bits without
            // loss.
            if (!value.is_object() || value.size() != 1 || !value.contains("channel")) return false;
            const Json& id = value["channel"];
            return id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX;
        }
    }
    return false;
}

}  // namespace

Args::Args(Json values, std::map<std::string, std::shared_ptr<Channel>> channels,
           std::optional<Bytes> body, Duplicates duplicates, std::string caller)
    : values_(std::move(values)),
      channels_(std::move(channels)),
      body_(std::move(body)),
      duplicates_(std::move(duplicates)),
      caller_(std::move(caller)) {}

const std::vector<std::string>& Args::duplicates(const std::string& name) const {
    // Static, so that the reference returned for an argument without duplicates stays valid after
    // the call.
    static const std::vector<std::string> none;
    auto found = duplicates_.find(name);
    return found == duplicates_.end() ? none : found->second;
}

// The accessors trust the declaration that prepare() checked; a mismatch is a programming error.
const std::string& Args::string(const std::string& name) const {
    // The reference points into values_ and lasts only as long as this Args.
    return values_.at(name).get_ref<const std::string&>();
}

bool Args::boolean(const std::string& name) const {
    return values_.at(name).get<bool>();
}

std::uint64_t Args::integer(const std::string& name) const {
    return values_.at(name).get<std::uint64_t>();
}

const Json& Args::object(const std::string& name) const {
    return values_.at(name);
}

std::shared_ptr<Channel> Args::channel(const std::string& name) const {
    auto found = channels_.find(name);
    if (found == channels_.end()) throw std::logic_error("undeclared channel argument " + name);
    return found->second;
}

CommandResult PreparedCall::run() const {
    return spec_->body(args_);
}

void CommandRegistry::add(CommandSpec spec) {
    if (commands_.contains(spec.name)) throw std::logic_error("command added twice: " + spec.name);
    // A copy, because moving spec.name into the key would leave the stored spec without the name
    // that prepare() puts in its messages.
    std::string name = spec.name;
    commands_.emplace(std::move(name), std::move(spec));
}

bool CommandRegistry::contains(std::string_view name) const {
    return commands_.find(name) != commands_.end();
}

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& [name, spec] : commands_) out.push_back(name);
    return out;
}

std::expected<PreparedCall, std::string> CommandRegistry::prepare(
    std::string_view name, const Json& args, std::optional<Bytes> body,
    const ChannelOpener& open_channel, Duplicates duplicates, std::string caller) const {
    auto found = commands_.find(name);
    if (found == commands_.end())
        return std::unexpected(fmt::format("Unknown command \"{}\".", name));
    const CommandSpec& spec = found->second;
    // Null passes here: a command without arguments then succeeds, and any other reports its first
    // one as missing.
    if (!args.is_null() && !args.is_object())
        return std::unexpected(fmt::format("{}: the arguments must be a JSON object.", spec.name));

    Json values = Json::object();
    std::map<std::string, std::shared_ptr<Channel>> channels;
    // Walks the declaration, not the call, so undeclared arguments are dropped silently and the
    // first failing one in declared order decides the message.
    for (const ArgSpec& arg : spec.args) {
        if (!args.is_object() || !args.contains(arg.name))
            return std::unexpected(
                fmt::format("{}: missing argument \"{}\".", spec.name, arg.name));
        const Json& value = args[arg.name];
        if (!has_type(value, arg.type))
            return std::unexpected(fmt::format("{}: argument \"{}\" must be {}.", spec.name,
                                               arg.name, type_name(arg.type)));
        // The opened channel goes into its own map, where Args::channel() looks; values keeps the
        // plain id object.
        if (arg.type == ArgType::Channel)
            channels.emplace(arg.name, open_channel(value["channel"].get<std::uint32_t>()));
        values[arg.name] = value;
    }
    return PreparedCall(spec, Args(std::move(values), std::move(channels), std::move(body),
                                   std::move(duplicates), std::move(caller)));
}

}  // namespace talvio
