# The libraries of the Windows cross build, each from Debian's own packages (scripts/setup
# --windows installs them): nothing of the build machine's /usr/include or /usr/lib is seen
# by the cross compiler as a whole. Gives the same targets as the Linux build's find_package
# calls: SQLite::SQLite3, GTest::gtest, GTest::gtest_main, nlohmann_json::nlohmann_json,
# CLI11::CLI11, Threads::Threads.

# --- Header-only libraries: an include directory of their own, holding just their headers.
set(sentrel_header_dir ${CMAKE_BINARY_DIR}/third-party/include)
file(MAKE_DIRECTORY ${sentrel_header_dir})
foreach(header_tree nlohmann CLI)
  if(NOT EXISTS /usr/include/${header_tree})
    message(FATAL_ERROR "/usr/include/${header_tree} is missing: run scripts/setup --windows")
  endif()
  file(CREATE_LINK /usr/include/${header_tree} ${sentrel_header_dir}/${header_tree} SYMBOLIC)
endforeach()
add_library(sentrel_nlohmann_json INTERFACE)
target_include_directories(sentrel_nlohmann_json SYSTEM INTERFACE ${sentrel_header_dir})
add_library(nlohmann_json::nlohmann_json ALIAS sentrel_nlohmann_json)
add_library(sentrel_cli11 INTERFACE)
target_include_directories(sentrel_cli11 SYSTEM INTERFACE ${sentrel_header_dir})
add_library(CLI11::CLI11 ALIAS sentrel_cli11)

# --- GoogleTest from the sources of Debian's googletest package.
set(SENTREL_GOOGLETEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "GoogleTest's source tree (Debian's googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${SENTREL_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/third-party/googletest
                 EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)  # GoogleTest 1.11 and later name them so themselves
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# --- SQLite: the amalgamation made at build time from Debian's source package of the version
# that the Linux build links (libsqlite3-dev), with the options that Debian's library is built
# with and that the Linux build relies on: serialized threading (the notes layer opens its
# connections with SQLITE_OPEN_NOMUTEX, one per thread), URI file names, full synchronous
# writes in WAL mode (a crash leaves each document wholly stored or as before), secure delete.
execute_process(COMMAND dpkg-query -W -f=\${Version} libsqlite3-dev
                OUTPUT_VARIABLE sentrel_sqlite_version RESULT_VARIABLE sentrel_dpkg_result)
if(NOT sentrel_dpkg_result EQUAL 0 OR sentrel_sqlite_version STREQUAL "")
  message(FATAL_ERROR "libsqlite3-dev is not installed: run scripts/setup --windows")
endif()
set(SENTREL_WINDOWS_CACHE /var/cache/sentrel-windows CACHE PATH
    "Where scripts/setup --windows keeps the SQLite source package")
set(SENTREL_SQLITE_SOURCE_DIR
    ${SENTREL_WINDOWS_CACHE}/third-party/sqlite3-${sentrel_sqlite_version} CACHE PATH
    "SQLite's source tree, unpacked from Debian's source package")
if(NOT EXISTS ${SENTREL_SQLITE_SOURCE_DIR}/main.mk)
  message(FATAL_ERROR "No SQLite source tree in ${SENTREL_SQLITE_SOURCE_DIR}: "
                      "run scripts/setup --windows")
endif()
find_program(SENTREL_TCLSH tclsh REQUIRED)
set(sqlite_build ${CMAKE_BINARY_DIR}/third-party/sqlite3)
file(MAKE_DIRECTORY ${sqlite_build})
# The amalgamation is text made by the tree's own tools (tclsh and a host compiler), so it is
# made with the build machine's compiler, whatever the cross compiler is.
add_custom_command(
  OUTPUT ${sqlite_build}/sqlite3.c ${sqlite_build}/sqlite3.h
  COMMAND env -u CC -u CFLAGS ${SENTREL_SQLITE_SOURCE_DIR}/configure --disable-tcl
          --disable-readline > configure.log
  COMMAND make sqlite3.c > make.log 2>&1
  WORKING_DIRECTORY ${sqlite_build}
  DEPENDS ${SENTREL_SQLITE_SOURCE_DIR}/main.mk
  COMMENT "Making SQLite's amalgamation from ${SENTREL_SQLITE_SOURCE_DIR}"
  VERBATIM)
enable_language(C)
add_library(sentrel_sqlite3 STATIC ${sqlite_build}/sqlite3.c)
target_include_directories(sentrel_sqlite3 SYSTEM INTERFACE ${sqlite_build})
target_compile_options(sentrel_sqlite3 PRIVATE -w)
target_compile_definitions(sentrel_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_USE_URI=1 SQLITE_SECURE_DELETE SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=2 SQLITE_DEFAULT_FILE_FORMAT=4 SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_DEFAULT_SECTOR_SIZE=4096 SQLITE_DEFAULT_CACHE_SIZE=-2000
  SQLITE_DEFAULT_WAL_AUTOCHECKPOINT=1000 SQLITE_DEFAULT_JOURNAL_SIZE_LIMIT=-1
  SQLITE_DEFAULT_MMAP_SIZE=0 SQLITE_MAX_MMAP_SIZE=0x7fff0000 SQLITE_DEFAULT_AUTOVACUUM=0
  SQLITE_DEFAULT_RECURSIVE_TRIGGERS SQLITE_TEMP_STORE=1 SQLITE_OMIT_LOOKASIDE
  SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_MAX_VARIABLE_NUMBER=250000 SQLITE_MAX_ATTACHED=10
  SQLITE_MAX_WORKER_THREADS=8 SQLITE_DEFAULT_WORKER_THREADS=0 SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_ENABLE_COLUMN_METADATA SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_FTS4 SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_MATH_FUNCTIONS SQLITE_ENABLE_PREUPDATE_HOOK SQLITE_ENABLE_SESSION
  SQLITE_ENABLE_STMTVTAB SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_ENABLE_UPDATE_DELETE_LIMIT
  SQLITE_SOUNDEX
  # Nothing of ours loads an extension: the only option left out on purpose.
  SQLITE_OMIT_LOAD_EXTENSION)
add_library(SQLite::SQLite3 ALIAS sentrel_sqlite3)

# --- Threads: winpthreads of the posix thread model, linked statically with -static.
find_package(Threads REQUIRED)
