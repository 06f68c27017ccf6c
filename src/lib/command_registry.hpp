#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/channel.hpp"
#include "lib/json.hpp"

namespace talvio {

// Where a command body runs: inline on the bridge's event loop (only for a few bytes of work),
// on a worker thread that it may block, or on the shell's thread (the window's operations), in
// the order the page called them, without holding up the bridge.
enum class RunsOn { Loop, Worker, Shell };

enum class ArgType { String, Boolean, Integer, Object, Channel };

struct ArgSpec {
    std::string name;
    ArgType type;
};

using Bytes = std::vector<std::uint8_t>;

// Member names repeated inside an object argument, by argument name.
using Duplicates = std::map<std::string, std::vector<std::string>>;

// A command's arguments after the bridge checked them against its declaration.
class Args {
  public:
    Args(Json values, std::map<std::string, std::shared_ptr<Channel>> channels,
         std::optional<Bytes> body, Duplicates duplicates = {}, std::string caller = {});

    const std::string& string(const std::string& name) const;
    bool boolean(const std::string& name) const;
    std::uint64_t integer(const std::string& name) const;
    const Json& object(const std::string& name) const;
    std::shared_ptr<Channel> channel(const std::string& name) const;
    // Member names that the page sent more than once inside that object argument.
    const std::vector<std::string>& duplicates(const std::string& name) const;
    // The raw body of a binary call; empty when the call came as JSON.
    const std::optional<Bytes>& body() const { return body_; }
    // The window whose page made the call; empty for a page without one (a browser).
    const std::string& caller() const { return caller_; }

  private:
    Json values_;
    std::map<std::string, std::shared_ptr<Channel>> channels_;
    std::optional<Bytes> body_;
    Duplicates duplicates_;
    std::string caller_;
};

// A JSON value, or an error text for the user.
using CommandResult = std::expected<Json, std::string>;
using CommandBody = std::function<CommandResult(const Args&)>;

struct CommandSpec {
    std::string name;
    std::vector<ArgSpec> args;
    RunsOn runs_on;
    CommandBody body;
};

// Makes the back end's end of a channel that the page created and named by its id.
using ChannelOpener = std::function<std::shared_ptr<Channel>(std::uint32_t id)>;

// A call whose arguments decoded; running it runs the command body.
class PreparedCall {
  public:
    PreparedCall(const CommandSpec& spec, Args args) : spec_(&spec), args_(std::move(args)) {}
    RunsOn runs_on() const { return spec_->runs_on; }
    const std::string& name() const { return spec_->name; }
    CommandResult run() const;

  private:
    const CommandSpec* spec_;
    Args args_;
};

// Command name to declaration and body. Filled once at startup, read-only afterwards.
class CommandRegistry {
  public:
    void add(CommandSpec spec);
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

    // Finds the command and checks its arguments; no work starts when this fails.
    // `args` is the call's JSON argument object (null counts as empty); `body` the raw body.
    std::expected<PreparedCall, std::string> prepare(std::string_view name, const Json& args,
                                                     std::optional<Bytes> body,
                                                     const ChannelOpener& open_channel,
                                                     Duplicates duplicates = {},
                                                     std::string caller = {}) const;

  private:
    std::map<std::string, CommandSpec, std::less<>> commands_;
};

}  // namespace talvio
