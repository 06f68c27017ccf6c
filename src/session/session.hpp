#pragma once

#include <string>

namespace talvio {

// One running mirroring session, shared by reference between the registry and the commands
// that work on it. It lives until its last reference goes.
class Session {
  public:
    virtual ~Session() = default;

    // Ends the session: finishes a recording, shuts the sockets down, ends the server process
    // and removes the tunnel. Safe to call more than once.
    virtual void stop() = 0;
};

}  // namespace talvio
