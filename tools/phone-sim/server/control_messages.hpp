#pragma once

// Control messages as the server reads them off the control socket, turned into JSON objects
// named as the computer's ControlMsg is ("type" plus its fields, e.g. {"type":"touch",
// "action":0,"pointerId":-1,"x":10,"y":20,"width":720,"height":1600,"pressure":1.0,
// "actionButton":1,"buttons":1}). Fixed-point fields come back as numbers: pressure 0..1,
// hscroll/vscroll -16..16. Besides the computer's twelve types this also reads getClipboard
// (type 8, {"type":"getClipboard","copyKey":N}), which the real server knows too.

#include <nlohmann/json.hpp>

namespace talvio::phone_sim {

struct ControlRead {
    enum class Kind { message, ended, unknown_type, too_long };
    Kind kind = Kind::ended;
    nlohmann::json message;  // for Kind::message
    int type = 0;            // the type byte read, for Kind::unknown_type
};

// Blocks for one whole message; Kind::ended when the connection ends or fails first.
ControlRead read_control_message(int fd);

}  // namespace talvio::phone_sim
