/*
 * Gives a test its own home folder and puts the environment back when the test is over.
 * Constructing a TempHome saves HOME and XDG_CONFIG_HOME before changing them, and destroying it
 * restores both and deletes the folder. The environment belongs to the whole process, so two of
 * them alive at once must end in reverse order.
 */
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvio::testing {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// Windows has no empty variables: setting one to "" removes it.
inline void unset_env(const char* name) {
#ifdef _WIN32
    ::_putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

// A fresh folder used as HOME with XDG_CONFIG_HOME beneath it; the old values come back after.
class TempHome {
  public:
    TempHome() {
        // The process id separates test programs running side by side, the counter several homes
        // within one. An earlier process may have had the same id, so leftovers are removed first.
        root_ = std::filesystem::temp_directory_path() /
                ("talvio-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / ".config");
        save("HOME");
        save("XDG_CONFIG_HOME");
        set_env("HOME", root_.string());
        unset_env("XDG_CONFIG_HOME");
    }
    ~TempHome() {
        restore();
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    void save(const char* name) {
        const char* value = std::getenv(name);
        // A variable that was not set is kept as nullopt, so restore() removes it again.
        saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    void restore() {
        for (auto& [name, value] : saved_) {
            if (value)
                set_env(name.c_str(), *value);
            else
                unset_env(name.c_str());
        }
    }

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace talvio::testing
