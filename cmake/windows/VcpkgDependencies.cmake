# The libraries of the window build on Windows (MSVC), from vcpkg in manifest mode (vcpkg.json at
# the root lists them; the windows-msvc preset points CMake at vcpkg). Each is found by the CMake
# package its vcpkg port installs and given the name the rest of the build uses, as
# Dependencies.cmake does for the cross build. Not built by our CI: see the README.

find_package(nlohmann_json CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(Boost REQUIRED)
find_package(Threads REQUIRED)
find_package(unofficial-brotli CONFIG REQUIRED)
find_package(RtAudio CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(unofficial-sodium CONFIG REQUIRED)
find_package(LibArchive REQUIRED)
find_package(GTest CONFIG REQUIRED)

function(talvio_alias name)
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()
talvio_alias(PkgConfig::BROTLI unofficial::brotli::brotlienc unofficial::brotli::brotlidec)
talvio_alias(PkgConfig::RTAUDIO RtAudio::rtaudio)
talvio_alias(PkgConfig::ICU ICU::uc)
talvio_alias(PkgConfig::SODIUM unofficial-sodium::sodium)
talvio_alias(PkgConfig::LIBARCHIVE LibArchive::LibArchive)
