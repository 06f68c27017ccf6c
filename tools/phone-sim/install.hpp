#pragma once

// `adb install [-r] FILE.apk` as adb 29 runs it: streamed to `cmd package install` on phones
// that have `cmd`, pushed to /data/local/tmp and handed to pm on older ones. Whether the file
// is an APK is decided by its content: a zip holding AndroidManifest.xml.

#include <filesystem>

#include "adb_args.hpp"
#include "context.hpp"
#include "outcome.hpp"

namespace talvio::phone_sim {

Outcome install(const Invocation& invocation, Context& context);

bool is_apk(const std::filesystem::path& file);

}  // namespace talvio::phone_sim
