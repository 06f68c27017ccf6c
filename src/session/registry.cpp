/*
 * Keeps the running sessions in a map in AppState, keyed by the phone's serial. Each function does
 * its map work in a callback run by `with` under the map's lock, and passes a lock error on to its
 * caller, except end_session, which ignores it and stops the session anyway. Stopping a session
 * waits for its server process, so it happens after the callback, when other lookups can go on.
 */
#include "session/registry.hpp"

namespace talvio {

std::expected<std::shared_ptr<Session>, std::string> find_session(AppState& state,
                                                                  const std::string& serial) {
    auto found = state.sessions.with([&](SessionMap& sessions) -> std::shared_ptr<Session> {
        auto entry = sessions.find(serial);
        return entry == sessions.end() ? nullptr : entry->second;
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(serial + " is not connected");
    return *found;
}

std::expected<void, std::string> register_session(AppState& state,
                                                  std::shared_ptr<Session> session) {
    std::shared_ptr<Session> replaced;
    auto done = state.sessions.with([&](SessionMap& sessions) {
        if (state.closing) return false;
        // A new serial gets an empty entry here, so `replaced` stays null. The serial is read
        // before `session` is moved into the entry.
        auto& entry = sessions[session->serial()];
        replaced = std::move(entry);
        entry = std::move(session);
        return true;
    });
    // `replaced` goes after the lock is released: a session's last release closes its handles.
    if (!done) return std::unexpected(done.error());
    if (!*done) return std::unexpected(std::string(kClosingText));
    return {};
}

std::expected<void, std::string> stop_session(AppState& state, const std::string& serial) {
    auto removed = state.sessions.with([&](SessionMap& sessions) -> std::shared_ptr<Session> {
        auto entry = sessions.find(serial);
        if (entry == sessions.end()) return nullptr;
        auto session = std::move(entry->second);
        sessions.erase(entry);
        return session;
    });
    if (!removed) return std::unexpected(removed.error());
    if (*removed) (*removed)->stop();
    return {};
}

void end_session(AppState& state, const std::shared_ptr<Session>& session) {
    (void)state.sessions.with([&](SessionMap& sessions) {
        auto entry = sessions.find(session->serial());
        // Pointers are compared, not serials: if session B has replaced A for the same phone,
        // ending A leaves B in the map.
        if (entry != sessions.end() && entry->second == session) sessions.erase(entry);
    });
    session->stop();
}

}  // namespace talvio
