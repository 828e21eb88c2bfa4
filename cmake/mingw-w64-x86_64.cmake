# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix): the
# "posix" thread model, so that std::thread, std::mutex and std::condition_variable work.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The test binaries run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), so CTest runs them as it
# runs the native ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SENTREL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SENTREL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SENTREL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SENTREL_MINGW_TRIPLET}-windres)

# Headers and libraries of the target only: never the build machine's /usr/include or /usr/lib.
set(CMAKE_FIND_ROOT_PATH /usr/${SENTREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables that need no DLL beside them: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(SENTREL_WINE NAMES wine wine64)
if(SENTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SENTREL_WINE})
endif()
