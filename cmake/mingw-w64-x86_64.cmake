# Cross build for 64-bit Windows with Debian's mingw-w64:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The compilers are the "posix" threading variant: its C++ runtime has
# std::thread, std::mutex and std::condition_variable (the tests and the
# command-line program use them), while the "win32" variant of this GCC has
# not. Everything is linked statically, so kalvo.dll, kalvo.exe and
# kalvo_tests.exe need only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KALVO_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${KALVO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KALVO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KALVO_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target's tree only; programs (the
# code generators, the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KALVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run with no MinGW runtime DLLs beside them (libstdc++, libgcc and
# winpthread are linked in).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the test program under wine (Debian keeps the 64-bit loader
# outside PATH).
find_program(KALVO_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT KALVO_WINE64)
  find_program(KALVO_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(KALVO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALVO_WINE64})
endif()
