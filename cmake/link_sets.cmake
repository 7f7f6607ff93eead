# Two link sets. The executable and the modes module (src/main, src/modes) hold the entry and the
# modes that AI clients and administrators run; the tray application is a shared module in
# lib/nuvari/ beside them (src/lib). A module is on the tray side unless its CMakeLists.txt says
# `nuvari_light_module(TARGET)`; only light modules may end up in the executable or the modes
# module, and they may not link a tray-only library (GUI, webview, HTTP: marked in
# dependencies.cmake). The tray modules link whatever they need, light
# modules included.
include_guard(GLOBAL)

set(NUVARI_MODULE_PATH_FROM_BIN ../lib/nuvari)
set(NUVARI_MODULE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/nuvari)

# nuvari_add_agent_module(NAME sources...): a shared module in lib/nuvari/ beside the executable,
# loaded with dlopen (platform/linux/module_loader.h). It exports only what its sources mark
# visible; the static libraries it links stay inside, and an unresolved symbol fails its link
# rather than the dlopen.
function(nuvari_add_agent_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${NUVARI_MODULE_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL $<$<NOT:$<BOOL:${NUVARI_FUZZ}>>:-Wl,--no-undefined>)
  nuvari_target_defaults(${name})
  install(TARGETS ${name} LIBRARY DESTINATION lib/nuvari)
endfunction()

# Marks TARGET as used by a light mode: the executable and the modes module may link it.
function(nuvari_light_module target)
  set_property(TARGET ${target} PROPERTY NUVARI_LIGHT ON)
endfunction()

# Marks imported libraries that only the tray application may map.
function(nuvari_tray_only_library)
  foreach(library IN LISTS ARGN)
    set_property(TARGET ${library} PROPERTY NUVARI_TRAY_ONLY ON)
  endforeach()
endfunction()

# Sets OUT to the targets in the link closure of TARGET, TARGET first, and in the caller's scope
# nuvari_link_path_<C identifier of the target> to the chain of links that brought each in.
function(nuvari_link_closure target out)
  set(queue ${target})
  set(seen "")
  string(MAKE_C_IDENTIFIER "${target}" key)
  set(via_${key} ${target})
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    string(MAKE_C_IDENTIFIER "${item}" key)
    set(nuvari_link_path_${key} "${via_${key}}" PARENT_SCOPE)
    get_target_property(imported ${item} IMPORTED)
    set(links "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(imported AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(listed ${item} ${property})
      if(listed)
        list(APPEND links ${listed})
      endif()
    endforeach()
    foreach(link IN LISTS links)
      # Private links of static libraries appear as $<LINK_ONLY:...>; links made from another
      # folder are bracketed by ::@ markers.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^::@" OR NOT TARGET ${link} OR link IN_LIST seen)
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${link}" link_key)
      if(NOT DEFINED via_${link_key})
        set(via_${link_key} "${via_${key}} -> ${link}")
      endif()
      list(APPEND queue ${link})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when the link closure of TARGET (the executable, the modes module) holds a
# tray-side module or a tray-only library, naming the path that brought it in.
function(nuvari_check_light_link_set target)
  nuvari_link_closure(${target} closure)
  foreach(item IN LISTS closure)
    get_target_property(imported ${item} IMPORTED)
    get_target_property(type ${item} TYPE)
    set(problem "")
    if(imported)
      get_target_property(tray_only ${item} NUVARI_TRAY_ONLY)
      if(tray_only)
        set(problem "the tray-only library ${item}")
      endif()
    elseif(NOT item STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(light ${item} NUVARI_LIGHT)
      if(NOT light)
        set(problem "the tray-side module ${item} (a module a light mode needs says nuvari_light_module(${item}) in its CMakeLists.txt, and links no GUI, webview or HTTP library)")
      endif()
    endif()
    if(problem)
      string(MAKE_C_IDENTIFIER "${item}" key)
      message(FATAL_ERROR "${target} links ${problem} through ${nuvari_link_path_${key}}; see CONTRIBUTING.md, \"Two link sets\"")
    endif()
  endforeach()
endfunction()
