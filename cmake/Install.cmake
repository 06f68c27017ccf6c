# Installation rules and packages. The tree below the prefix is the same for the per-user bundle
# (TGZ, unpacked by scripts/install and by the self-updater) and the system package (DEB, /usr):
#   bin/talvio
#   share/talvio/resources/...            (the device-side server, when the build has it)
#   share/applications/app.talvio.desktop
#   share/icons/hicolor/<size>/apps/app.talvio.png
# The program finds its files relative to its own folder, so these places are fixed rather than
# taken from GNUInstallDirs.

include_guard(GLOBAL)

set(TALVIO_PRODUCT_NAME "Talvio")
set(TALVIO_APP_ID "app.talvio")

install(TARGETS talvio RUNTIME DESTINATION bin)

if(EXISTS "${TALVIO_SERVER_FILE}")
    install(FILES "${CMAKE_BINARY_DIR}/resources/scrcpy-server" DESTINATION share/talvio/resources)
endif()

configure_file("${CMAKE_SOURCE_DIR}/resources/${TALVIO_APP_ID}.desktop.in"
               "${CMAKE_BINARY_DIR}/generated/${TALVIO_APP_ID}.desktop" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/generated/${TALVIO_APP_ID}.desktop" DESTINATION share/applications)

foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 size)
    list(GET icon 1 file)
    install(FILES "${TALVIO_ICON_DIR}/${file}" DESTINATION share/icons/hicolor/${size}/apps
            RENAME ${TALVIO_APP_ID}.png)
endforeach()

# Packages: `cmake --build build --target package` makes both in the build folder.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _talvio_platform)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME talvio)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${TALVIO_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "Talvio developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mirror and control Android phones from the desktop")
# Lines of the DEB's long description; Debian wants them short.
set(CPACK_PACKAGE_DESCRIPTION "Talvio shows an Android phone's screen in a window and passes the mouse,
keyboard and clipboard to it, over USB or Wi-Fi debugging. It plays
the phone's sound, records movies and saves screenshots.")
set(CPACK_PACKAGE_FILE_NAME "talvio-${PROJECT_VERSION}-${_talvio_platform}")
set(CPACK_STRIP_FILES ON)

# The per-user bundle: bin/, share/ at the archive's root.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")

# The system package. Library dependencies come from dpkg-shlibdeps; adb is run, not linked.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME talvio)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adb)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
