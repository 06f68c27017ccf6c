# Builds the page (ui/) with esbuild into ${TALVIO_UI_DIST}. After include(Ui):
# TALVIO_UI_DIST (the built files) and TALVIO_UI_STAMP (a file that changes with them).

find_program(NODE_EXECUTABLE node REQUIRED)

set(TALVIO_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist")
set(TALVIO_UI_STAMP "${CMAKE_BINARY_DIR}/ui-dist.stamp")
file(GLOB_RECURSE _talvio_ui_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/ui/src/*" "${CMAKE_SOURCE_DIR}/ui/index.html")

if(NOT EXISTS "${CMAKE_SOURCE_DIR}/ui/node_modules/esbuild")
    message(FATAL_ERROR "The page's build tools are missing: run `npm ci` in ui/ (scripts/setup does).")
endif()

add_custom_command(
    OUTPUT ${TALVIO_UI_STAMP}
    COMMAND ${NODE_EXECUTABLE} "${CMAKE_SOURCE_DIR}/ui/build.mjs" "${TALVIO_UI_DIST}"
    COMMAND ${CMAKE_COMMAND} -E touch ${TALVIO_UI_STAMP}
    DEPENDS ${_talvio_ui_sources} "${CMAKE_SOURCE_DIR}/ui/build.mjs"
    COMMENT "Building the page"
    VERBATIM)
add_custom_target(talvio_ui DEPENDS ${TALVIO_UI_STAMP})
