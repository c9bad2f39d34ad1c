# kalvo_man_page(<program target> <one-line description>)
#
# Makes the program's manual page (section 1) at build time with help2man
# from what the built program prints for --help (and the project's version,
# which --version prints too), so that the page is always the help of the
# build it comes with, and installs it
# (gzipped, as Debian keeps manual pages) into share/man/man1. A cross build
# runs the program under CMAKE_CROSSCOMPILING_EMULATOR (qemu for aarch64):
# the page is then that build's own help, and no second native build is
# needed. Without help2man, or cross-built without an emulator, or on
# Windows, the page is left out and configure says so.
find_program(KALVO_HELP2MAN help2man)
find_program(KALVO_GZIP gzip)
set(kalvo_man_pages_reason "")
if(WIN32)
  set(kalvo_man_pages_reason "a Windows build has no manual pages")
elseif(NOT KALVO_HELP2MAN OR NOT EXISTS "${KALVO_HELP2MAN}")
  set(kalvo_man_pages_reason "help2man not found (on Debian: apt-get install help2man)")
elseif(NOT KALVO_GZIP)
  set(kalvo_man_pages_reason "gzip not found")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(kalvo_man_pages_reason "a cross build without CMAKE_CROSSCOMPILING_EMULATOR cannot run the programs for their help")
endif()
if(kalvo_man_pages_reason)
  message(STATUS "kalvo man pages: left out, ${kalvo_man_pages_reason}")
else()
  message(STATUS "kalvo man pages: made by help2man from the programs' --help")
endif()

function(kalvo_man_page target description)
  if(kalvo_man_pages_reason)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  # help2man runs the program by the name it shows, through a wrapper that
  # puts the emulator of a cross build in front.
  set(runner ${dir}/run/${name})
  string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  file(GENERATE OUTPUT ${runner}
    CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${dir}/${name}.1 ${dir}/${name}.1.gz
    COMMAND ${KALVO_HELP2MAN} --no-info --section=1 --name=${description} --version-string=${PROJECT_VERSION} --output=${dir}/${name}.1 ${runner}
    COMMAND ${KALVO_GZIP} -9 -n -f -k ${dir}/${name}.1
    DEPENDS ${target}
    COMMENT "Making the manual page ${name}.1 from ${name} --help"
    VERBATIM)
  add_custom_target(${target}_man ALL DEPENDS ${dir}/${name}.1 ${dir}/${name}.1.gz)
  install(FILES ${dir}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
