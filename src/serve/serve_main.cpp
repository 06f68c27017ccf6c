// talvio-serve: Talvio's back end and bridge without a window, for a browser or the tests.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/identity.hpp"
#include "serve/serve.hpp"
#include "serve/startup.hpp"

int main(int argc, char** argv) {
    using namespace talvio;
    if (has_flag(argc, argv, "--version")) {
        std::printf("%s %s\n", kProductName, kVersion);
        return 0;
    }
    std::vector<std::string> arguments(argv, argv + argc);
    UpdatesNeedWindow updates(program_path(argv));
    std::optional<std::filesystem::path> restart_into;
    int status = run_serve(argc, argv, updates, restart_into);
    if (!restart_into) return status;
    return start_again(*restart_into, std::move(arguments));
}
