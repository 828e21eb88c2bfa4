# The Windows release: sentrel-VERSION-win64.zip, with the programs, the demo, the manual
# pages as text and README-windows.txt, all with Windows line ends; scripts/package --windows
# builds it, and the 64-bit installer from its files (cmake/windows-installer.cmake).
install(TARGETS sentrel sentrel-admin notes-sim RUNTIME DESTINATION .)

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
# The demo beside the programs it runs, in CR LF lines as cmd.exe reads a batch file best.
configure_file(${PROJECT_SOURCE_DIR}/dist/windows/demo.cmd ${CMAKE_BINARY_DIR}/demo.cmd @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/demo.cmd DESTINATION .)

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR sentrel)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console monitor of Notes servers, with alerts")
set(CPACK_PACKAGE_FILE_NAME sentrel-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY sentrel)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
include(CPack)

# The release as an administrator meets it, under Wine in a Wine prefix of its own: the ZIP
# unpacked (the demo, the service from start to stop) and the installer installed and
# uninstalled.
find_program(SENTREL_MAKENSIS makensis)
if(Python3_Interpreter_FOUND AND CMAKE_CROSSCOMPILING_EMULATOR AND SENTREL_MAKENSIS)
  add_test(NAME ReleaseUnderWine
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/windows/release_under_wine.py
                   ${CMAKE_BINARY_DIR} ${SENTREL_LINUX_BUILD})
  set_tests_properties(ReleaseUnderWine PROPERTIES TIMEOUT 600)
endif()
