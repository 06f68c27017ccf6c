#include "real_adb.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "stand_in.hpp"

namespace talvio::sim_testing {
namespace {

// $TALVIO_REAL_ADB, else the first `adb` on PATH that is not the stand-in.
std::filesystem::path real_adb_path() {
    if (const char* path = std::getenv("TALVIO_REAL_ADB"); path && *path) return path;
    std::error_code ignored;
    auto stand_in = std::filesystem::weakly_canonical(stand_in_path(), ignored);
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = std::filesystem::path(dir) / "adb";
        if (::access(candidate.c_str(), X_OK) == 0 &&
            std::filesystem::weakly_canonical(candidate, ignored) != stand_in)
            return candidate;
    }
    throw std::runtime_error("these tests compare with Debian's adb: apt-get install adb");
}

}  // namespace

RealAdb::RealAdb(int port) : port_(port) {
    // The server the real adb forks outlives the client; as subreaper we can wait for it.
    become_subreaper();
}

RealAdb::~RealAdb() {
    run({"kill-server"});
    if (int killed = reap_adopted_children(std::chrono::seconds(30)))
        ADD_FAILURE() << killed << " adb process(es) outlived kill-server and were killed";
}

ChildResult RealAdb::run(const std::vector<std::string>& args) const {
    static const auto path = real_adb_path();
    std::vector<std::string> argv{path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, {{"HOME", home().string()},
                            {"TMPDIR", home().string()},
                            {"ANDROID_ADB_SERVER_PORT", std::to_string(port_)},
                            // Its server would otherwise list anything on local ports 5555+ as an
                            // emulator.
                            {"ADB_LOCAL_TRANSPORT_MAX_PORT", "5554"},
                            {"ANDROID_SERIAL", std::nullopt},
                            {"ADB_VENDOR_KEYS", std::nullopt}});
}

}  // namespace talvio::sim_testing
