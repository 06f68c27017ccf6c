#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvio {

// How the running program was installed, which decides who installs its updates.
struct InstallPlace {
    enum class Kind {
        Bundle,         // <root>/versions/<version>/bin/talvio with <root>/current: we update it
        SystemPackage,  // under /usr: the system's package manager updates it
        NotInstalled,   // a build folder or a copy: nothing to update in place
    };
    Kind kind = Kind::NotInstalled;
    std::filesystem::path root;  // for a bundle
};

// Looks at where the program (its resolved path) lives.
InstallPlace install_place(const std::filesystem::path& program);

// A fresh name in `folder` for the package of `version` while it downloads.
std::filesystem::path download_path(const std::filesystem::path& folder, std::string_view version);

// The program that `current` leads to.
std::filesystem::path current_program(const std::filesystem::path& root);

// Unpacks the bundle archive (tar, optionally compressed) open at `archive_fd`, read from its
// start, into <root>/versions/<version>, checks that its program starts and says it is exactly
// that version, and switches <root>/current over to it in one rename. Only a version newer than
// `running` is installed. Until that rename nothing the running program uses changes; on failure
// the unpacked files are removed. Returns the new program's path.
std::expected<std::filesystem::path, std::string> install_bundle(int archive_fd,
                                                                 const std::filesystem::path& root,
                                                                 std::string_view version,
                                                                 std::string_view running);

}  // namespace talvio
