# Installation and the installer of the window on Windows (the MSVC build; not built by our CI).
# The tree below the install folder is the Linux bundle's, so the program finds its files the
# same way from its own folder:
#   bin\talvio.exe, bin\talvio-serve.exe, and Qt's DLLs, plug-ins and WebEngine process beside
#   them (Qt's deployment script, which runs windeployqt)
#   share\talvio\resources\...            (the device-side server, when the build has it)
# The package is an MSI (CPack's WiX generator): the updater runs the release's MSI with
# `msiexec /i … /passive`, and Windows replaces the installed version because every release
# carries the same upgrade code.

install(TARGETS talvio talvio-serve RUNTIME DESTINATION bin)
if(EXISTS "${TALVIO_SERVER_FILE}")
    install(FILES "${CMAKE_BINARY_DIR}/resources/scrcpy-server" DESTINATION share/talvio/resources)
endif()
qt_generate_deploy_app_script(TARGET talvio OUTPUT_SCRIPT _talvio_deploy NO_UNSUPPORTED_PLATFORM_ERROR)
install(SCRIPT ${_talvio_deploy})

set(CPACK_GENERATOR WIX ZIP)
set(CPACK_PACKAGE_NAME Talvio)
set(CPACK_PACKAGE_VENDOR Talvio)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mirror and control Android phones from the desktop")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Talvio)
set(CPACK_PACKAGE_FILE_NAME "talvio-${PROJECT_VERSION}-windows-x86_64")
# A Start menu entry named Talvio for bin\talvio.exe.
set(CPACK_PACKAGE_EXECUTABLES talvio Talvio)
set(CPACK_WIX_PROGRAM_MENU_FOLDER Talvio)
# The same for every release: it is how Windows knows that a new Talvio replaces the old one.
set(CPACK_WIX_UPGRADE_GUID "F7357960-6AEB-4E8D-B0FD-91A9DF002F87")
set(CPACK_WIX_PRODUCT_ICON "${TALVIO_ICON_DIR}/icon.ico")
include(CPack)
