# Cross build for 64-bit ARM Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# builds libkalvo.so, kalvo, kalvo-make-sample, the test programs and the
# benchmarks for aarch64. GoogleTest is compiled for the target from
# Debian's sources (/usr/src/googletest, package googletest); Google
# Benchmark is Debian's arm64 build (libbenchmark-dev:arm64, multiarch), and
# the benchmarks are left out when it is not installed. The programs run on
# this machine under qemu user-mode emulation (qemu-user), which CTest uses
# as the emulator:
#
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/tools/kalvo --version
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KALVO_CROSS_TRIPLE aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES ${KALVO_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KALVO_CROSS_TRIPLE}-g++ REQUIRED)

# Headers and libraries come from the target's trees only: the cross libc
# and libstdc++ (/usr/aarch64-linux-gnu) and Debian's multiarch folders for
# arm64 packages (/usr/lib/aarch64-linux-gnu, /usr/include); programs (the
# emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KALVO_CROSS_TRIPLE} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${KALVO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GoogleTest for the target, from Debian's sources.
if(NOT DEFINED KALVO_GTEST_FROM_SOURCE AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(KALVO_GTEST_FROM_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources compiled for the target")
endif()

# CTest and the benchmarks' program runs go through qemu, which finds the
# target's loader and libraries under the cross sysroot.
find_program(KALVO_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(KALVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALVO_QEMU_AARCH64} -L /usr/${KALVO_CROSS_TRIPLE})
endif()
