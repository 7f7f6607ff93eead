# Adds, below DIR, the first folder on each path that has a CMakeLists.txt: a folder without one
# (src/application, src/infrastructure, tests/unit) only groups modules, and a module adds its own
# sub-folders. Targets may name each other before they are defined, so the order does not matter.
function(nuvari_add_modules dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(NOT IS_DIRECTORY ${child})
      continue()
    endif()
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    else()
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${child})
      nuvari_add_modules(${relative})
    endif()
  endforeach()
endfunction()

# nuvari_add_unit_test(NAME SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable, its cases
# registered with ctest one by one. A parameterised case is registered under its test name alone
# (the rows of a table are named by their PrintTo), never with its printed parameter. Those of
# tests/unit/ (not the black-box and shell tests) carry ctest's label `unit`, and the target
# unit_tests builds them alone: `cmake --build --preset dev --target unit_tests` and
# `ctest --preset dev -L unit` build and run the unit tests without the rest.
function(nuvari_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  nuvari_target_defaults(${name})
  cmake_path(IS_PREFIX NUVARI_UNIT_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE unit)
  if(unit)
    list(APPEND ARG_PROPERTIES LABELS unit)
    add_dependencies(unit_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${ARG_PROPERTIES})
  set_property(GLOBAL APPEND PROPERTY NUVARI_UNIT_TESTS ${name})
endfunction()

# One check over every executable of nuvari_add_unit_test, added once they are all defined: each row
# of a parameterised table prints as its name, so that a failing row says which one it is.
function(nuvari_check_parameter_names)
  get_property(tests GLOBAL PROPERTY NUVARI_UNIT_TESTS)
  set(executables)
  foreach(test IN LISTS tests)
    list(APPEND executables $<TARGET_FILE:${test}>)
  endforeach()
  add_test(NAME GoogleTest.EveryParameterisedRowPrintsAsItsName
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/check-parameter-names.sh ${executables})
endfunction()

# nuvari_build_locations(TARGET PRIVATE|PUBLIC NAME path ...): defines each NAME as a C string naming
# `path`, a place in the source or build tree (generator expressions allowed). Only the path
# relative to the executables' folder (bin/) is compiled in; tests/build_location.h makes it
# absolute at run time. So no object file holds the folder the tree lies in, and a clone in another
# folder hits the compiler cache (compiler_launcher.cmake). For executables in bin/ only.
function(nuvari_build_locations target scope)
  target_compile_options(${target} ${scope} "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/build_location.h")
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    target_compile_definitions(${target} ${scope}
      "${name}=::nuvari::testing::build_location(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_RUNTIME_OUTPUT_DIRECTORY}>\")")
  endwhile()
endfunction()

# Compile options every project target shares.
function(nuvari_target_defaults target)
  target_compile_options(${target} PRIVATE ${NUVARI_WARNING_FLAGS})
  if(NUVARI_TEST_HOOKS)
    target_compile_definitions(${target} PRIVATE NUVARI_TEST_HOOKS=1)
  endif()
endfunction()
