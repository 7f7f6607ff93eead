# The two Node.js programs of the build:
# - NUVARI_NODE_EXECUTABLE, the machine's own, which the dev build's MCP runtime runs on
#   (bin/nuvari-node) as the package's does: the first node on the PATH that is not one of the
#   releases scripts/lib/node_binaries.sh unpacks into build/node/, and new enough for the runtime
#   (sidecar/package.json's engines);
# - NUVARI_TOOLS_NODE_EXECUTABLE, the first node on the PATH new enough for the build and test tools
#   (page/package.json's engines): the Makefile puts build/node/tools/bin there first when the
#   machine's is too old for them, and a configure run by hand finds that folder after the PATH.
# Each configure checks the cached paths as the lookup does: one whose file is gone (build/node/tools
# is removed once the machine's Node.js is new enough), one that is now too old (the machine's
# Node.js was replaced by an older one) or a cached machine's Node.js that is one of build/node/'s is
# looked up again.
include_guard(GLOBAL)

set(nuvari_node_releases ${CMAKE_SOURCE_DIR}/build/node)

# nuvari_engines_node(RESULT PACKAGE_JSON): the oldest Node.js that package's engines field allows.
function(nuvari_engines_node result package_json)
  file(READ "${package_json}" package)
  string(JSON engines GET "${package}" engines node)
  string(REGEX REPLACE "^>=[ ]*" "" oldest "${engines}")
  set(${result} "${oldest}" PARENT_SCOPE)
endfunction()
nuvari_engines_node(nuvari_runtime_node_oldest ${CMAKE_CURRENT_LIST_DIR}/../sidecar/package.json)
nuvari_engines_node(nuvari_tools_node_oldest ${CMAKE_CURRENT_LIST_DIR}/../page/package.json)

# nuvari_node_new_enough(RESULT CANDIDATE OLDEST): RESULT set false when CANDIDATE does not run or reports a
# version older than OLDEST. Each candidate turned down is kept, with what it reported, in the global
# property nuvari_node_turned_down, for the message that follows a failed lookup.
function(nuvari_node_new_enough result candidate oldest)
  execute_process(COMMAND "${candidate}" --version OUTPUT_VARIABLE reported ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  string(REGEX MATCH "^v([0-9]+\\.[0-9]+\\.[0-9]+)$" version "${reported}")
  if(NOT status EQUAL 0 OR NOT version OR CMAKE_MATCH_1 VERSION_LESS oldest)
    if(NOT reported)
      set(reported "no version")
    endif()
    set_property(GLOBAL APPEND PROPERTY nuvari_node_turned_down "${candidate} (${reported})")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The lookups' validators (find_program's VALIDATOR: RESULT is true on entry).
# nuvari_runtime_node(RESULT CANDIDATE): false when CANDIDATE leads into build/node/ or is too old.
function(nuvari_runtime_node result candidate)
  file(REAL_PATH "${candidate}" real)
  file(REAL_PATH "${nuvari_node_releases}" releases)
  string(FIND "${real}/" "${releases}/" at)
  if(at EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(new_enough TRUE)
    nuvari_node_new_enough(new_enough "${candidate}" ${nuvari_runtime_node_oldest})
    set(${result} ${new_enough} PARENT_SCOPE)
  endif()
endfunction()
# nuvari_tools_node(RESULT CANDIDATE): false when CANDIDATE is too old for the tools.
function(nuvari_tools_node result candidate)
  set(new_enough TRUE)
  nuvari_node_new_enough(new_enough "${candidate}" ${nuvari_tools_node_oldest})
  set(${result} ${new_enough} PARENT_SCOPE)
endfunction()

# nuvari_find_node(VARIABLE VALIDATOR DOC PROBLEM [PATHS...]): find_program of node or nodejs into
# VARIABLE, after turning down a cached path that VALIDATOR turns down now; stops the configure with
# PROBLEM and the candidates it turned down when none will do.
function(nuvari_find_node variable validator doc problem)
  if(${variable})
    set(keep FALSE)
    if(EXISTS "${${variable}}")
      cmake_language(CALL ${validator} keep "${${variable}}")
    endif()
    if(NOT keep)
      unset(${variable} CACHE)
    endif()
  endif()
  set_property(GLOBAL PROPERTY nuvari_node_turned_down)
  find_program(${variable} NAMES node nodejs VALIDATOR ${validator} PATHS ${ARGN} DOC "${doc}")
  if(NOT ${variable})
    get_property(turned_down GLOBAL PROPERTY nuvari_node_turned_down)
    if(turned_down)
      list(REMOVE_DUPLICATES turned_down)
      list(JOIN turned_down ", " turned_down)
    else()
      set(turned_down none)
    endif()
    message(FATAL_ERROR "${problem} (found: ${turned_down})")
  endif()
endfunction()

nuvari_find_node(NUVARI_NODE_EXECUTABLE nuvari_runtime_node "The Node.js the dev build's MCP runtime runs on"
  "The MCP runtime needs the machine's own Node.js ${nuvari_runtime_node_oldest} or later on the PATH. \
Install the archive's nodejs package: sudo apt-get install nodejs")
nuvari_find_node(NUVARI_TOOLS_NODE_EXECUTABLE nuvari_tools_node "The Node.js the build and test tools run on"
  "The build's tools need Node.js ${nuvari_tools_node_oldest} or later, first on the PATH or in \
${nuvari_node_releases}/tools/bin, where `make deps` puts one when the machine's is older"
  ${nuvari_node_releases}/tools/bin)
