#pragma once

namespace talvio {

// The whole life of the application, from startup until the window is gone. With --serve it runs
// the back end and bridge without a window and prints the page's address on standard output.
int run(int argc, char** argv);

}  // namespace talvio
