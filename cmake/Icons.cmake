# Renders resources/icon.svg into the per-platform icon files at build time.
# After include(Icons): target talvio_icons (part of ALL) and TALVIO_ICON_DIR,
# the folder holding 32x32.png, 128x128.png, 128x128@2x.png, icon.png,
# icon.ico and icon.icns.

include_guard(GLOBAL)

find_package(Qt6 REQUIRED COMPONENTS Gui Svg)

# Paths are taken from this file's place so the module also works when included
# from a project whose source root is elsewhere.
get_filename_component(_talvio_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_subdirectory("${_talvio_root}/tools/make-icons" "${CMAKE_BINARY_DIR}/tools/make-icons")

set(TALVIO_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(_talvio_icon_svg "${_talvio_root}/resources/icon.svg")
set(_talvio_icon_files
    "${TALVIO_ICON_DIR}/32x32.png"
    "${TALVIO_ICON_DIR}/128x128.png"
    "${TALVIO_ICON_DIR}/128x128@2x.png"
    "${TALVIO_ICON_DIR}/icon.png"
    "${TALVIO_ICON_DIR}/icon.ico"
    "${TALVIO_ICON_DIR}/icon.icns")

add_custom_command(
    OUTPUT ${_talvio_icon_files}
    COMMAND make_icons "${_talvio_icon_svg}" "${TALVIO_ICON_DIR}"
    DEPENDS make_icons "${_talvio_icon_svg}"
    COMMENT "Rendering application icons from icon.svg"
    VERBATIM)

add_custom_target(talvio_icons ALL DEPENDS ${_talvio_icon_files})

unset(_talvio_root)
unset(_talvio_icon_svg)
unset(_talvio_icon_files)
