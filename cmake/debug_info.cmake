# Debug information in Debug builds (the dev and fuzz presets; the clang preset's flags leave it out
# whatever this says). A developer's build has it. A build folder made in a CI run (CI=true exactly,
# as .ci/run sets it and scripts/run-suites.sh reads it, at the folder's first configure, or the first
# with a fresh cache: `cmake --fresh`, a CMakeCache.txt removed) leaves it out unless told
# otherwise: nobody debugs that build, and leaving the information out takes a fifth off its
# compiles' CPU time (GCC 12, six of the dev build's unity files: 55.6 CPU-seconds with -g, 45.4
# without). A crash's backtrace still names its functions, from the symbol table. The fuzz preset
# keeps it on, so that a sanitizer's report names file and line. The choice is the folder's from
# then on: a folder configured before (a developer's, whoever configures it next) keeps debug
# information, and -DNUVARI_DEBUG_INFO=ON or OFF changes it. The two choices' objects differ, so CI's
# dev build and a developer's share no compiler cache.
#
# Included before project(), so that a first configure that fails there has cached its choice.
if("$ENV{CI}" STREQUAL "true" AND NOT CMAKE_CACHE_MAJOR_VERSION)
  set(nuvari_debug_info_default OFF)
else()
  set(nuvari_debug_info_default ON)
endif()
option(NUVARI_DEBUG_INFO "Debug information in Debug builds" ${nuvari_debug_info_default})
if(NOT NUVARI_DEBUG_INFO)
  message(STATUS "Debug builds of this folder leave debug information out (NUVARI_DEBUG_INFO=OFF)")
  # After CMAKE_<LANG>_FLAGS_DEBUG's -g on the command line, so -g0 is the one that counts.
  add_compile_options($<$<CONFIG:Debug>:-g0>)
endif()
