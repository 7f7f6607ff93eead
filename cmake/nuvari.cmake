# Adds every direct child folder of DIR that has a CMakeLists.txt, in name order.
function(nuvari_add_child_directories dir)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(child ${list_file} DIRECTORY)
    if(NOT child STREQUAL "${CMAKE_SOURCE_DIR}/tests/unit")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nuvari_add_unit_test(NAME SOURCES a.cpp ... LIBS lib ...): one GoogleTest executable, its cases
# registered with ctest one by one.
function(nuvari_add_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  nuvari_target_defaults(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
endfunction()

# Compile options every project target shares.
function(nuvari_target_defaults target)
  target_compile_options(${target} PRIVATE ${NUVARI_WARNING_FLAGS})
  if(NUVARI_TEST_HOOKS)
    target_compile_definitions(${target} PRIVATE NUVARI_TEST_HOOKS=1)
  endif()
endfunction()
