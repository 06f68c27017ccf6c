/*
 * Hands the command line to talvio::run, whose result becomes the exit status.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) {
    return talvio::run(argc, argv);
}
