# kalvo_use_host_header(<adapter> <pkg-config module> <header> <definition>)
#
# With the host's development files installed (found by pkg-config, and the
# header really in their include folders), an adapter compiles against the
# host's own header, which is what a plug-in loaded by a real host needs;
# otherwise against the project's own declarations of what it uses, which the
# tests' fake hosts fill. The option KALVO_USE_<MODULE>_H turns the search off.
function(kalvo_use_host_header adapter module header definition)
  string(TOUPPER ${module} upper)
  option(KALVO_USE_${upper}_H "Compile the ${adapter} adapter against the host's header when found" ON)
  set(dir "")
  if(KALVO_USE_${upper}_H)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(KALVO_${upper} QUIET ${module})
    endif()
    if(KALVO_${upper}_FOUND)
      find_path(KALVO_${upper}_H_DIR ${header} HINTS ${KALVO_${upper}_INCLUDE_DIRS} NO_DEFAULT_PATH)
      if(KALVO_${upper}_H_DIR)
        set(dir ${KALVO_${upper}_H_DIR})
      endif()
    endif()
  endif()
  if(dir)
    message(STATUS "${adapter} adapter: host header in ${dir}")
    # A system directory: the host header's own warnings are not ours to fix.
    target_include_directories(kalvo_objects SYSTEM PUBLIC ${dir})
    target_compile_definitions(kalvo_objects PUBLIC ${definition})
  else()
    message(STATUS "${adapter} adapter: the project's own host declarations")
  endif()
endfunction()
