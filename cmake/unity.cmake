# Unity builds: the C++ files of a target are compiled a few at a time, each group as one file that
# includes them, so that the headers they share are read and their templates instantiated once per
# group instead of once per file.
#
# CMake's own UNITY_BUILD names the sources by absolute path in the files it merges, which would
# make every clone in another folder miss the compiler cache (compiler_launcher.cmake). The merged files
# here name their sources relative to themselves, so their text is the same in every clone.
#
# The files of one target share a translation unit: two of them must not define the same name at
# namespace scope, not even in an unnamed namespace or as static (put a shared helper in a header of
# its own, or name each for what it does). A file that cannot share one is left alone with
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
option(NUVARI_UNITY "Compile each target's C++ files in groups (unity build)" ON)
# Sixteen: all targets but one are a single group, and the dev and release builds took 7% less CPU
# time than with groups of eight (an empty compiler cache); an edit recompiles sixteen files at most.
# A build folder configured while the size was eight, under the name NUVARI_UNITY_GROUP_SIZE, takes
# sixteen too.
set(NUVARI_UNITY_GROUP_FILES 16 CACHE STRING "Most C++ files compiled as one in a unity build")
if(DEFINED CACHE{NUVARI_UNITY_GROUP_SIZE})
  message(WARNING "NUVARI_UNITY_GROUP_SIZE (${NUVARI_UNITY_GROUP_SIZE}) is no longer read: set NUVARI_UNITY_GROUP_FILES (now ${NUVARI_UNITY_GROUP_FILES}) instead")
  unset(NUVARI_UNITY_GROUP_SIZE CACHE)
endif()
if(NOT NUVARI_UNITY_GROUP_FILES MATCHES "^[1-9][0-9]?[0-9]?[0-9]?$")
  message(FATAL_ERROR "NUVARI_UNITY_GROUP_FILES must be a whole number from 1 to 9999 without leading zeros, not '${NUVARI_UNITY_GROUP_FILES}'")
endif()

# Collects the build-system targets defined in DIR and below it.
function(nuvari_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    nuvari_collect_targets(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Replaces, in TARGET, its C++ files by merged files of at most NUVARI_UNITY_GROUP_FILES of them each.
# A source given as a generator expression, and a file marked SKIP_UNITY_BUILD_INCLUSION, stay as
# they are. A target with fewer than two C++ files is left unchanged.
function(nuvari_unity_build target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept)
  set(merged)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      list(APPEND kept ${path})
    else()
      list(APPEND merged ${path})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES merged)
  list(LENGTH merged count)
  if(count LESS 2)
    return()
  endif()

  # As few groups as the size allows, the files shared out evenly among them (21 files in groups of
  # at most 16 make groups of 11 and 10), so that no group is left much smaller than the others.
  math(EXPR groups "(${count} - 1) / ${NUVARI_UNITY_GROUP_FILES} + 1")
  set(folder ${binary_dir}/unity)
  math(EXPR last "${groups} - 1")
  foreach(group RANGE ${last})
    set(content_${group} "")
  endforeach()
  set(index 0)
  foreach(path IN LISTS merged)
    math(EXPR group "${index} * ${groups} / ${count}")
    file(RELATIVE_PATH relative ${folder} ${path})
    string(APPEND content_${group} "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(group RANGE ${last})
    file(CONFIGURE OUTPUT ${folder}/${target}_${group}.cpp CONTENT "${content_${group}}")
    list(APPEND kept ${folder}/${target}_${group}.cpp)
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Unity builds for every target defined below DIR that compiles C++ files, except the static
# libraries that the targets after KEEP_FILES_APART_FOR link. An executable linked from static
# libraries takes only the objects it uses: the light executable must keep doing so, since one
# merged object would bring in the libraries of all the files merged with the one it needs.
function(nuvari_unity_builds dir)
  cmake_parse_arguments(ARG "" "" "KEEP_FILES_APART_FOR" ${ARGN})
  if(NOT NUVARI_UNITY)
    return()
  endif()
  set(apart)
  foreach(target IN LISTS ARG_KEEP_FILES_APART_FOR)
    nuvari_link_closure(${target} closure)
    list(APPEND apart ${closure})
  endforeach()
  nuvari_collect_targets(${dir} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target IN_LIST apart AND type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      nuvari_unity_build(${target})
    endif()
  endforeach()
endfunction()
