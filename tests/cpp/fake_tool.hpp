#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace talvio::testing {

// Writes an executable shell script, for tests of how Talvio runs outside tools.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace talvio::testing
