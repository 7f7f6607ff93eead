set(NUVARI_WARNING_FLAGS -Wall -Wextra -Wpedantic)
# GCC 12 warns falsely about libstdc++'s own inlined string inserts at -O3 (`"x" + std::string`),
# GCC bug 105329; the warning is sound again from GCC 13.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND NUVARI_WARNING_FLAGS -Wno-restrict)
endif()
if(NUVARI_WERROR)
  list(APPEND NUVARI_WARNING_FLAGS -Werror)
endif()
