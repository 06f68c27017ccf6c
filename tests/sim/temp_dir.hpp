/*
 * Gives a test its own empty folder on disk, which lives as long as its TempDir object, and moves
 * whole files in and out of it as bytes.
 */
#pragma once

// A fresh folder for one test, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace talvio::sim_testing {

class TempDir {
  public:
    explicit TempDir(const std::string& label) {
        static int counter = 0;
        // The process id keeps parallel runs apart; the counter does so within one process.
        path_ = std::filesystem::temp_directory_path() /
                ("talvio-" + label + "-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter++));
        // Clears what an earlier process with the same id may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error_code, a failed removal doesn't throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A whole file written (its folders made) or read, as bytes.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace talvio::sim_testing
