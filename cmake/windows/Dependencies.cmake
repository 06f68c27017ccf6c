# The libraries of the Windows build, from the prefixes scripts/windows builds them into
# (TALVIO_WINDOWS_DEPS, searched through the toolchain's CMAKE_FIND_ROOT_PATH). Each becomes the
# target the Linux build gets from pkg-config or CMake, so the rest of the build is the same.

function(talvio_static_library target)
    cmake_parse_arguments(ARG "" "HEADER" "NAMES;DEFINES;SYSTEM" ${ARGN})
    find_path(_include ${ARG_HEADER} REQUIRED)
    set(_libraries)
    foreach(name IN LISTS ARG_NAMES)
        find_library(_library_${name} NAMES ${name} REQUIRED)
        list(APPEND _libraries ${_library_${name}})
    endforeach()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${target} INTERFACE ${_include})
    target_link_libraries(${target} INTERFACE ${_libraries} ${ARG_SYSTEM})
    target_compile_definitions(${target} INTERFACE ${ARG_DEFINES})
    unset(_include CACHE)
endfunction()

# Header-only, as they are.
find_path(TALVIO_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${TALVIO_JSON_INCLUDE})
find_path(TALVIO_FMT_INCLUDE fmt/format.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt INTERFACE ${TALVIO_FMT_INCLUDE})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

# Asio and Beast, header-only: the bridge. The threads are the toolchain's own (posix).
find_path(TALVIO_BOOST_INCLUDE boost/version.hpp REQUIRED)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers INTERFACE ${TALVIO_BOOST_INCLUDE})
find_package(Threads REQUIRED)

talvio_static_library(PkgConfig::BROTLI HEADER brotli/decode.h
    NAMES brotlienc-static brotlidec-static brotlicommon-static)
# RtAudio's WASAPI back end converts rates with Media Foundation.
talvio_static_library(PkgConfig::RTAUDIO HEADER rtaudio/RtAudio.h NAMES rtaudio
    SYSTEM ole32 winmm ksuser mfplat mfuuid wmcodecdspuuid)
talvio_static_library(PkgConfig::ICU HEADER unicode/uchar.h NAMES sicuuc sicudt
    DEFINES U_STATIC_IMPLEMENTATION)
talvio_static_library(PkgConfig::SODIUM HEADER sodium.h NAMES sodium DEFINES SODIUM_STATIC
    SYSTEM advapi32)
talvio_static_library(PkgConfig::LIBARCHIVE HEADER archive.h NAMES archive_static z
    DEFINES LIBARCHIVE_STATIC SYSTEM bcrypt)

find_package(GTest CONFIG REQUIRED)
