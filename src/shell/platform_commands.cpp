/*
 * Turns requests from a page into calls on the Platform. The operations on an existing window act
 * on the one the caller names itself by, not on one given as an argument. The Platform is held by
 * reference and must outlive the registry's handlers. Registering a command is not enough for the
 * page to call it: page_permissions() lists separately what is allowed, so a new command with a
 * colon in its name has to be added in both places.
 */
#include "shell/platform_commands.hpp"

#include "lib/identity.hpp"
#include "shell/link_policy.hpp"

namespace talvio {

namespace {

// Success carries no value, so the page gets null; the error text passes on unchanged.
CommandResult done(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return Json(nullptr);
}

CommandResult inner_size(Platform& platform, const std::string& window, const Json& size) {
    auto dimension = [&](const char* key) -> std::optional<int> {
        auto value = size.find(key);
        if (value == size.end() || !value->is_number()) return std::nullopt;
        double number = value->get<double>();
        // Written as a negation so that NaN, which fails both comparisons, is refused too. The
        // range is tested before the conversion because a double beyond int's range has no defined
        // result.
        if (!(number >= 1 && number <= 100000)) return std::nullopt;
        // Rounds to the nearest pixel: 640.4 gives 640 and 640.5 gives 641.
        return static_cast<int>(number + 0.5);
    };
    auto width = dimension("width");
    auto height = dimension("height");
    if (!width || !height)
        return std::unexpected("window:set_size: size needs a width and a height in pixels.");
    return done(platform.set_inner_size(window, *width, *height));
}

}  // namespace

Json mirror_windows_json(const std::vector<MirrorWindow>& windows) {
    // Starts as an array so that no windows gives [] rather than null.
    Json out = Json::array();
    for (const MirrorWindow& w : windows)
        out.push_back({{"window", w.window}, {"serial", w.serial}});
    return out;
}

void add_platform_commands(CommandRegistry& registry, Platform& p) {
    using enum RunsOn;
    using enum ArgType;
    registry.add({"app:version", {}, Loop, [](const Args&) { return Json(kVersion); }});
    registry.add({"window:set_title", {{"title", String}}, Shell, [&p](const Args& a) {
                      return done(p.set_title(a.caller(), a.string("title")));
                  }});
    registry.add({"window:set_size", {{"size", Object}}, Shell, [&p](const Args& a) {
                      return inner_size(p, a.caller(), a.object("size"));
                  }});
    registry.add({"window:set_always_on_top", {{"onTop", Boolean}}, Shell, [&p](const Args& a) {
                      return done(p.set_always_on_top(a.caller(), a.boolean("onTop")));
                  }});
    registry.add({"window:start_dragging", {}, Shell, [&p](const Args& a) {
                      return done(p.start_dragging(a.caller()));
                  }});
    registry.add({"window:toggle_maximize", {}, Shell, [&p](const Args& a) {
                      return done(p.toggle_maximize(a.caller()));
                  }});
    registry.add(
        {"window:open_mirror", {{"serial", String}, {"title", String}}, Shell, [&p](const Args& a) {
             return done(p.open_mirror_window(a.string("serial"), a.string("title")));
         }});
    registry.add({"window:close", {}, Shell, [&p](const Args& a) {
                      return done(p.close_window(a.caller()));
                  }});
    registry.add({"window:mirrors", {}, Shell, [&p](const Args&) {
                      return mirror_windows_json(p.mirror_windows());
                  }});
    registry.add({"clipboard:write_text", {{"text", String}}, Shell, [&p](const Args& a) {
                      return done(p.write_clipboard_text(a.string("text")));
                  }});
    // The image comes as the request's raw body, not as a named argument, so the argument list
    // says nothing of it and the handler checks for it itself.
    registry.add({"clipboard:write_image", {}, Shell, [&p](const Args& a) -> CommandResult {
                      if (!a.body()) return std::unexpected("expected raw PNG bytes");
                      return done(p.write_clipboard_image(*a.body()));
                  }});
    // The one Platform call here made on Worker while the others are made on Shell, so reveal
    // cannot count on running where they do.
    registry.add({"opener:reveal", {{"path", String}}, Worker, [&p](const Args& a) {
                      return done(p.reveal(a.string("path")));
                  }});
    registry.add(
        {"opener:open_url", {{"url", String}}, Shell, [&p](const Args& a) -> CommandResult {
             // Checked before the Platform is asked, so a "file:" address never reaches open_url
             // through this command.
             if (!opens_externally(a.string("url")))
                 return std::unexpected("Only web, mail and phone links can be opened.");
             return done(p.open_url(a.string("url")));
         }});
}

std::set<std::string> page_permissions(const CommandRegistry& registry) {
    // The page gets the back end's commands and exactly these platform operations.
    std::set<std::string> allowed{
        "app:version",
        "window:set_title",
        "window:set_size",
        "window:set_always_on_top",
        "window:start_dragging",
        "window:toggle_maximize",
        "window:open_mirror",
        "window:close",
        "window:mirrors",
        "clipboard:write_text",
        "clipboard:write_image",
        "opener:reveal",
        "opener:open_url",
        "updater:check",
        "updater:download_and_install",
        "process:restart",
    };
    // Names are read when this is called, so the back end's commands must be registered by then. A
    // name such as "devices" is let in, while an unlisted "area:thing" stays out.
    for (const std::string& name : registry.names())
        if (name.find(':') == std::string::npos) allowed.insert(name);
    return allowed;
}

}  // namespace talvio
