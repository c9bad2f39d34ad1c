# Cross build for 64-bit ARM Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# builds libkalvo.so, kalvo, kalvo-make-sample and the test programs for
# aarch64. GoogleTest is compiled for the target from Debian's sources
# (/usr/src/googletest, package googletest). The benchmarks need Google
# Benchmark built for arm64: Debian's libbenchmark-dev:arm64 unpacked into a
# folder of its own (bash .ci/install puts it in build-ci/target/arm64), given
# as -DKALVO_TARGET_ROOT=...; without it the benchmarks are left out. The
# package is unpacked rather than installed: an arm64 libc installed beside
# the cross compilers' one lets qemu's guest loader mix the two, and
# threaded programs hang.
#
# The programs run on this machine under qemu user-mode emulation
# (qemu-user), which CTest uses as the emulator:
#
#   qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64/tools/kalvo --version
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KALVO_CROSS_TRIPLE aarch64-linux-gnu)

find_program(CMAKE_C_COMPILER NAMES ${KALVO_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KALVO_CROSS_TRIPLE}-g++ REQUIRED)

# Headers and libraries come from the target's trees only: the cross libc
# and libstdc++ (/usr/aarch64-linux-gnu) and the unpacked target packages;
# programs (the emulator) from the build machine.
set(KALVO_TARGET_ROOT "" CACHE PATH "Debian packages for arm64 unpacked here (Google Benchmark)")
set(CMAKE_FIND_ROOT_PATH /usr/${KALVO_CROSS_TRIPLE})
if(KALVO_TARGET_ROOT)
  get_filename_component(kalvo_target_root "${KALVO_TARGET_ROOT}" ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${kalvo_target_root})
endif()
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
