# talvio_windows_resources(<target> <description> <icon.ico>): gives a Windows executable the
# application's icon and version information (resources/windows/app.rc.in).
function(talvio_windows_resources target description icon)
    set(TALVIO_RC_NAME ${target})
    set(TALVIO_RC_DESCRIPTION "${description}")
    set(TALVIO_RC_ICON "${icon}")
    set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/resources/windows/app.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${icon}")
endfunction()
