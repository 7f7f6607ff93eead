# Debug information in Debug builds (the dev, clang and fuzz presets). A developer's build has it. A
# build folder made in a CI run (CI=true, as .ci/run and most CI services set it, at the folder's
# first configure) leaves it out unless told otherwise: nobody debugs that build, and leaving the
# information out takes a fifth off its compiles' CPU time (GCC 12, six of the dev build's unity
# files: 55.6 CPU-seconds with -g, 45.4 without). A crash's backtrace still names its functions,
# from the symbol table. The fuzz preset keeps it on, so that a sanitizer's report names file and
# line; the Clang check, which writes no object, has it off. The choice is the folder's from then
# on: a folder configured before (a developer's, whoever configures it next) keeps debug information,
# and -DNUVARI_DEBUG_INFO=ON or OFF changes it.
#
# The two choices' objects differ, so CI's dev build and a developer's share no compiler cache.
if("$ENV{CI}" STREQUAL "true" AND NOT CMAKE_CACHE_MAJOR_VERSION)
  set(nuvari_debug_info_default OFF)
else()
  set(nuvari_debug_info_default ON)
endif()
# A folder whose CMAKE_<LANG>_FLAGS_DEBUG says -g0 (the clang preset's way before this option) has
# its compiler's -g back with the option off instead, so that its compiles match a new folder's and
# the option can turn the information on there too.
foreach(lang C CXX)
  if(NOT DEFINED CACHE{NUVARI_DEBUG_INFO} AND CMAKE_${lang}_FLAGS_DEBUG STREQUAL "-g0")
    set(nuvari_debug_info_default OFF)
    set(CMAKE_${lang}_FLAGS_DEBUG "-g" CACHE STRING "Flags used by the ${lang} compiler during DEBUG builds." FORCE)
  endif()
endforeach()
option(NUVARI_DEBUG_INFO "Debug information in Debug builds" ${nuvari_debug_info_default})
if(NOT NUVARI_DEBUG_INFO)
  message(STATUS "Debug builds without debug information (NUVARI_DEBUG_INFO=OFF)")
  # After CMAKE_<LANG>_FLAGS_DEBUG's -g on the command line, so -g0 is the one that counts.
  add_compile_options($<$<CONFIG:Debug>:-g0>)
endif()
