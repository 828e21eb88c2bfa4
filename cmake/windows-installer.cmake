# The installer made from the files of the Windows ZIP, so that both hold the same programs:
#   cmake -DZIP=sentrel-VERSION-win64.zip -DOUTPUT=sentrel-VERSION-win64.exe -P windows-installer.cmake
# Needs makensis (Debian's nsis, which has the 64-bit stubs that dist/windows/sentrel.nsi
# asks for).
cmake_minimum_required(VERSION 3.22)
foreach(variable ZIP OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "windows-installer.cmake: -D${variable}=... is required")
  endif()
endforeach()
find_program(MAKENSIS makensis REQUIRED)
get_filename_component(zip "${ZIP}" ABSOLUTE)
get_filename_component(output "${OUTPUT}" ABSOLUTE)
get_filename_component(top "${zip}" NAME_WLE)
string(REGEX MATCH "sentrel-([0-9.]+)-win64" version_match "${top}")
if(NOT version_match)
  message(FATAL_ERROR "windows-installer.cmake: ${zip} is not named sentrel-VERSION-win64.zip")
endif()
set(version "${CMAKE_MATCH_1}")
get_filename_component(output_dir "${output}" DIRECTORY)
set(unpacked "${output_dir}/installer-files")
file(REMOVE_RECURSE "${unpacked}")
file(MAKE_DIRECTORY "${unpacked}")
file(ARCHIVE_EXTRACT INPUT "${zip}" DESTINATION "${unpacked}")
# The ZIP holds one folder, sentrel-VERSION-win64.
set(source "${unpacked}/${top}")
if(NOT EXISTS "${source}/sentrel.exe")
  message(FATAL_ERROR "windows-installer.cmake: no ${top}/sentrel.exe in ${zip}")
endif()
execute_process(
  COMMAND "${MAKENSIS}" -V2 -NOCD "-DVERSION=${version}" "-DSOURCE=${source}"
          "-DOUTFILE=${output}" "${CMAKE_CURRENT_LIST_DIR}/../dist/windows/sentrel.nsi"
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${unpacked}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "makensis failed (${result})")
endif()
