/*
 * Covers both ends of a run: reading flags, finding the program's files and checking the built-in
 * page at the start, and launching the program anew for a restart. The flag readers scan argv
 * without changing it, so they can be called in any order. Failures are graded: fatal ends the
 * process with status 101, check_page_files returns its error, and an unreadable update
 * configuration is printed and replaced by a default one.
 */
#include "serve/startup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#endif

#include "bridge/ui_files.hpp"
#include "lib/stack_thread.hpp"

namespace talvio {

namespace {

// In bytes: 8 * 1,048,576 = 8,388,608. The message in check_page_files repeats the size, so change
// both together.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

std::filesystem::path program_dir(char** argv) {
    return program_path(argv).parent_path();
}

}  // namespace

void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (flag == argv[i]) return true;
    return false;
}

std::optional<std::string> flag_value(int argc, char** argv, std::string_view flag) {
    // The bound leaves a flag in last place without a value, so it counts as absent. The first
    // match wins, and the next argument is taken as it stands, even when it looks like a flag
    // itself.
    for (int i = 1; i + 1 < argc; ++i)
        if (flag == argv[i]) return argv[i + 1];
    return std::nullopt;
}

std::filesystem::path program_path(char** argv) {
    std::error_code error;
    // On Linux this link names the running binary whatever argv[0] holds; elsewhere argv[0] is
    // resolved against the current directory.
    auto program = std::filesystem::canonical("/proc/self/exe", error);
    if (error) program = std::filesystem::absolute(argv[0]);
    return program;
}

std::filesystem::path resource_dir(int argc, char** argv) {
    if (auto given = flag_value(argc, argv, "--resource-dir")) return *given;
    const auto dir = program_dir(argv);
    std::error_code error;
    // For /opt/t/bin/talvio this tries /opt/t/bin/resources, then falls back to
    // /opt/t/share/talvio/resources without checking that it exists. A failed lookup also falls
    // back instead of throwing.
    if (std::filesystem::is_directory(dir / "resources", error)) return dir / "resources";
    return dir.parent_path() / "share" / "talvio" / "resources";
}

UpdateConfig update_config(int argc, char** argv) {
    auto file = flag_value(argc, argv, "--update-config");
    if (!file) return built_in_update_config();
    auto config = read_update_config(*file);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return {};
    }
    return *config;
}

std::expected<void, std::string> check_page_files() {
    std::expected<void, std::string> checked;
    auto check = [&]() -> std::expected<void, std::string> {
        const EmbeddedFile* page = find_ui_file("/index.html");
        if (!page) return std::unexpected("the page files are not built into this program");
        // The unpacked bytes are discarded: the aim is to have a damaged file stop the start, not
        // a later page request.
        for (const EmbeddedFile& file : ui_files())
            if (auto plain = decompress(file); !plain) return std::unexpected(plain.error());
        return {};
    };
    if (!run_on_thread_with_stack(kContextStack, [&] { checked = check(); }))
        fatal("unable to create thread with 8MiB stack");
    return checked;
}

int start_again(const std::filesystem::path& program, std::vector<std::string> arguments) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifndef _WIN32
    // These pointers borrow the strings' storage, so `arguments` must stay untouched until execv,
    // which needs the closing null.
    std::vector<char*> args;
    for (std::string& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);
    // Whatever is still open belongs to the old run: the web engine's helpers wait on their
    // sockets to us and would live on beside the new run.
    ::close_range(3, ~0U, 0);
    ::execv(program.c_str(), args.data());
    // execv returns only when it fails; standard error, below the closed range, can still take the
    // message.
    std::fprintf(stderr, "Could not start %s again: %s\n", program.c_str(), std::strerror(errno));
    return 1;
#else
    // The C runtime joins the arguments into one command line: each is quoted for it.
    std::vector<std::wstring> quoted;
    for (const std::string& argument : arguments) {
        std::wstring wide = std::filesystem::path(argument).wstring();
        std::wstring text = L"\"";
        std::size_t backslashes = 0;
        for (wchar_t c : wide) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            text.push_back(c);
        }
        text.append(backslashes * 2, L'\\');
        quoted.push_back(text + L"\"");
    }
    std::vector<const wchar_t*> args;
    for (const std::wstring& argument : quoted) args.push_back(argument.c_str());
    args.push_back(nullptr);
    // _P_NOWAIT returns once the new process is started, so this one ends with status 0 while the
    // other runs on.
    if (::_wspawnv(_P_NOWAIT, program.c_str(), args.data()) == -1) {
        std::fprintf(stderr, "Could not start %s again: %s\n", program.string().c_str(),
                     std::strerror(errno));
        return 1;
    }
    return 0;
#endif
}

}  // namespace talvio
