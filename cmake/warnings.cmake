set(NUVARI_WARNING_FLAGS -Wall -Wextra -Wpedantic)
if(NUVARI_WERROR)
  list(APPEND NUVARI_WARNING_FLAGS -Werror)
endif()
