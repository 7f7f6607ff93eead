# Debug information in Debug builds (the dev, clang and fuzz presets). A developer's build has it. A
# CI run's (CI=true, as .ci/run and most CI services set it) leaves it out unless told otherwise:
# nobody debugs that build, and leaving the information out takes a fifth off its compiles' CPU time
# (GCC 12, six of the dev build's unity files: 55.6 CPU-seconds with -g, 45.4 without). A crash's
# backtrace still names its functions, from the symbol table. The fuzz preset keeps it on, so that a
# sanitizer's report names file and line; the Clang check, which writes no object, has it off. The
# choice is the build folder's from its first configure on; -DNUVARI_DEBUG_INFO=ON or OFF changes it.
if("$ENV{CI}" STREQUAL "true")
  set(nuvari_debug_info_default OFF)
else()
  set(nuvari_debug_info_default ON)
endif()
option(NUVARI_DEBUG_INFO "Debug information in Debug builds" ${nuvari_debug_info_default})
if(NOT NUVARI_DEBUG_INFO)
  # After CMAKE_<LANG>_FLAGS_DEBUG's -g on the command line, so -g0 is the one that counts.
  add_compile_options($<$<CONFIG:Debug>:-g0>)
endif()
