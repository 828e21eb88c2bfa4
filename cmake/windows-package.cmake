# The Windows release: sentrel-VERSION-win64.zip (and an installer made by makensis when it
# is there), with the programs, the manual pages as text and README-windows.txt, all with
# Windows line ends. scripts/package --windows builds it.
install(TARGETS sentrel sentrel-admin RUNTIME DESTINATION .)

# The manual pages as plain text (UTF-8): groff's own output without any terminal's bold or
# underline, in CR LF lines for Notepad.
find_program(SENTREL_GROFF groff REQUIRED)
string(TIMESTAMP SENTREL_MAN_DATE "%Y-%m-%d" UTC)
set(SENTREL_VERSION "${PROJECT_VERSION}")
# The pages also describe the Linux service, by its Debian paths.
set(SENTREL_UNIT_DIR /lib/systemd/system)
set(SENTREL_CONF_DIR /etc/sentrel)
set(sentrel_text_pages)
foreach(page sentrel sentrel-admin notes-sim)
  configure_file(${PROJECT_SOURCE_DIR}/dist/man/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1 @ONLY)
  set(source ${CMAKE_BINARY_DIR}/man/${page}.1)
  set(text ${CMAKE_BINARY_DIR}/doc/${page}.txt)
  add_custom_command(
    OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
    COMMAND sh -c "${SENTREL_GROFF} -t -man -Tutf8 -P-c -P-b -P-o -P-u '${source}' | sed 's/$/\\r/' > '${text}'"
    DEPENDS ${source}
    COMMENT "Manual page ${page}(1) as text"
    VERBATIM)
  list(APPEND sentrel_text_pages ${text})
endforeach()
file(READ ${PROJECT_SOURCE_DIR}/dist/windows/README-windows.txt sentrel_readme)
string(REPLACE "\n" "\r\n" sentrel_readme "${sentrel_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/README-windows.txt "${sentrel_readme}")
add_custom_target(windows_docs ALL DEPENDS ${sentrel_text_pages})
install(FILES ${sentrel_text_pages} DESTINATION doc)
install(FILES ${CMAKE_BINARY_DIR}/README-windows.txt DESTINATION .)

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR sentrel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console monitor of Notes servers, with alerts")
set(CPACK_PACKAGE_FILE_NAME sentrel-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY sentrel)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
find_program(SENTREL_MAKENSIS makensis)
if(SENTREL_MAKENSIS)
  list(APPEND CPACK_GENERATOR NSIS)
  set(CPACK_NSIS_EXECUTABLE ${SENTREL_MAKENSIS})
  set(CPACK_NSIS_DISPLAY_NAME "sentrel ${PROJECT_VERSION}")
  set(CPACK_NSIS_PACKAGE_NAME "sentrel ${PROJECT_VERSION}")
  set(CPACK_NSIS_MODIFY_PATH ON)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_RESOURCE_FILE_README ${CMAKE_BINARY_DIR}/README-windows.txt)
endif()
include(CPack)
