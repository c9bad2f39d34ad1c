# The packages CPack makes from the install (cmake --build BUILD --target
# package, or cpack in BUILD):
#   Linux:   kalvo_VERSION_ARCH.deb (DEB): the programs, the library, its
#            header, kalvo.pc, the CMake package, the manual pages and the
#            documentation, installed under /usr (CPack's prefix for it,
#            whatever CMAKE_INSTALL_PREFIX the build has).
#   Windows: kalvo-VERSION-win64.zip (ZIP): kalvo.dll, kalvo.exe and
#            kalvo-make-sample.exe side by side at the top, a README for each
#            host, and the header, import library and pkg-config and CMake
#            files for C programmers.
set(CPACK_PACKAGE_NAME kalvo)
set(CPACK_PACKAGE_VENDOR "the kalvo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video debanding filter: program, C library and VapourSynth/AviSynth plug-in")
set(CPACK_PACKAGE_DESCRIPTION "kalvo removes banding from video: the staircase of flat steps that quantisation
and lossy compression leave in smooth gradients. It is one shared library with a
plain C interface that is also a VapourSynth and an AviSynth+ plug-in, and the
command-line program kalvo, which filters YUV4MPEG2 streams in a pipe between a
decoder and an encoder. Its output is the same byte for byte on every machine.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(KALVO_PACKAGE_CONTACT "kalvo developers <kalvo@invalid>" CACHE STRING
  "The maintainer the packages name")
set(CPACK_PACKAGE_CONTACT "${KALVO_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kalvo-${PROJECT_VERSION}-win64)
  # One README for each way in, beside the files it talks of.
  install(FILES
      ${CMAKE_CURRENT_SOURCE_DIR}/docs/windows/README.txt
      ${CMAKE_CURRENT_SOURCE_DIR}/docs/windows/README-VapourSynth.txt
      ${CMAKE_CURRENT_SOURCE_DIR}/docs/windows/README-AviSynth.txt
    DESTINATION .)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pkg-config, cmake")
  # The package's architecture is the target's, not the build machine's
  # (dpkg --print-architecture, which CPack asks otherwise).
  if(kalvo_processor MATCHES "^(x86_64|amd64|x64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  elseif(kalvo_processor MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps finds a library's package in the dpkg database, where
    # the cross compilers' libraries (libc6-arm64-cross, ...) are not the
    # target's packages: it cannot work here. The program and the library
    # need what a native build of the same compiler and C library records
    # (checked by the package stage against the amd64 package's).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
