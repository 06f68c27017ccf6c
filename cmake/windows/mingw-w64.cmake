# Cross-builds for Windows x86-64 with Debian's mingw-w64 (posix threads, for std::thread) and
# runs what it builds (tests, gtest discovery) under Wine. TALVIO_WINDOWS_DEPS lists the prefixes
# the libraries were built into (scripts/windows does this).
set(CMAKE_SYSTEM_NAME Windows)
set(TALVIO_WINDOWS_CROSS ON)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_talvio_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_talvio_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_talvio_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_talvio_mingw}-windres)
set(CMAKE_AR ${_talvio_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_talvio_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVIO_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${_talvio_mingw} ${TALVIO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static, the C++ runtime and winpthreads too, so an .exe runs without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian keeps the 64-bit loader outside PATH. Programs run in a Wine folder of the build's own
# (scripts/windows prepares it), never in the user's ~/.wine.
find_program(TALVIO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TALVIO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
        WINEDEBUG=-all ${CMAKE_CURRENT_LIST_DIR}/wine-run ${TALVIO_WINE})
endif()
