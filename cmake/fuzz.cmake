# Instruments every target for libFuzzer and the address and undefined-behaviour sanitizers, so that
# the harnesses in fuzz/ see coverage and faults in the code they drive.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "NUVARI_FUZZ needs clang (use the fuzz preset)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -O1)
add_link_options(-fsanitize=address,undefined)
