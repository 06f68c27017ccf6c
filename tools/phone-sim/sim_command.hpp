#pragma once

// `adb [-s SERIAL] sim ...`: NOT a real adb command. The stand-in alone answers it, so tests can
// make a phone whose mirroring session runs send device messages to the computer
// (server/remote.hpp):
//
//   adb -s S sim clipboard TEXT      the phone's clipboard changed to TEXT
//   adb -s S sim ack SEQUENCE        a clipboard acknowledgement
//   adb -s S sim hid ID HEX          HID output from the device ID, its bytes in hex
//   adb -s S sim raw HEX             bytes as they are, e.g. "05" for an unknown message type
//
// It exits 0 once the message is written to the control connection; otherwise it prints
// "adb: error: ..." and exits 1 (no session runs on that phone, no control connection...).

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

Outcome sim_command(const Invocation& invocation, Context& context);

}  // namespace talvio::phone_sim
