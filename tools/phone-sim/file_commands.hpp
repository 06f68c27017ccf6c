#pragma once

// The phone's own commands on its files behind `adb shell`, answered as its toybox does:
// `cat > FILE` (standard input into a file), `ls [-1] [-a] PATH`, `mv FROM TO` and
// `rm [-f] PATH...`. Files live below the phone's folder (phone_files.hpp).

#include <memory>
#include <span>
#include <string>

#include "context.hpp"
#include "net/unique_fd.hpp"
#include "outcome.hpp"
#include "transports.hpp"

namespace talvio::phone_sim {

// `cat` with its output already redirected to `file`: copies standard input into it at the
// phone's pace, within its free storage, until the end or until the phone drops off.
Outcome copy_stdin_into(const Context& context, const Transport& transport,
                        std::shared_ptr<UniqueFd> file);

Outcome list_files(const Context& context, const Transport& transport,
                   std::span<const std::string> words);
Outcome move_file(const Context& context, const Transport& transport,
                  std::span<const std::string> words);
Outcome remove_files(const Context& context, const Transport& transport,
                     std::span<const std::string> words);

}  // namespace talvio::phone_sim
