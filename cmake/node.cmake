# The two Node.js programs of the build:
# - NUVARI_NODE_EXECUTABLE, the machine's own, which the dev build's MCP runtime runs on
#   (bin/nuvari-node) as the package's does: the first node on the PATH that is not one of the
#   releases scripts/lib/node_binaries.sh unpacks into build/node/, and one the runtime's range
#   allows (sidecar/package.json's engines);
# - NUVARI_TOOLS_NODE_EXECUTABLE, the first node on the PATH that the build's and tests' tools and
#   the test organisation run on (the engines of page/package.json and testbed/package.json): the
#   Makefile puts build/node/tools/bin there first when the machine's is not one of them, and a
#   configure run by hand finds that folder after the PATH.
# Which releases a range allows is scripts/lib/node_engines.sh's to say, for this lookup as for
# `make deps`, which fetches the tools' release; a range it cannot read stops the configure.
# Each configure checks the cached paths as the lookup does: one whose file is gone (build/node/tools
# is removed once the machine's Node.js will do), one whose release is no longer allowed (the
# machine's Node.js was replaced by an older one, or a range was raised) or a cached machine's
# Node.js that is one of build/node/'s is looked up again.
include_guard(GLOBAL)

set(nuvari_node_releases ${CMAKE_SOURCE_DIR}/build/node)

# The reader of the ranges, run by bash's own path: it needs no other program, and the PATH may hold
# none (this lookup's test gives it stand-ins alone).
set(nuvari_node_engines /bin/bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/node_engines.sh)

# nuvari_node_need(RESULT NEED): the releases NEED (runtime or tools) runs on, in words; stops the
# configure with the reader's message when a range cannot be read.
function(nuvari_node_need result need)
  execute_process(COMMAND ${nuvari_node_engines} describe ${need} OUTPUT_VARIABLE words
                  ERROR_VARIABLE problem OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Node.js the build needs cannot be told: ${problem}")
  endif()
  set(${result} "${words}" PARENT_SCOPE)
endfunction()
nuvari_node_need(nuvari_runtime_node_need runtime)
nuvari_node_need(nuvari_tools_node_need tools)

# nuvari_node_allowed(RESULT CANDIDATE NEED): RESULT set false when CANDIDATE does not run or reports
# a release NEED's ranges do not allow. Each candidate turned down is kept, with what it reported, in
# the global property nuvari_node_turned_down, for the message that follows a failed lookup.
function(nuvari_node_allowed result candidate need)
  execute_process(COMMAND "${candidate}" --version OUTPUT_VARIABLE reported ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  set(verdict 1)
  if(status EQUAL 0 AND reported MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+)$")
    execute_process(COMMAND ${nuvari_node_engines} allows ${need} ${CMAKE_MATCH_1} RESULT_VARIABLE verdict)
  endif()
  if(NOT verdict EQUAL 0)
    if(NOT reported)
      set(reported "no version")
    endif()
    set_property(GLOBAL APPEND PROPERTY nuvari_node_turned_down "${candidate} (${reported})")
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The lookups' validators (find_program's VALIDATOR: RESULT is true on entry).
# nuvari_runtime_node(RESULT CANDIDATE): false when CANDIDATE leads into build/node/ or is a release
# the runtime's range does not allow.
function(nuvari_runtime_node result candidate)
  file(REAL_PATH "${candidate}" real)
  file(REAL_PATH "${nuvari_node_releases}" releases)
  string(FIND "${real}/" "${releases}/" at)
  if(at EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  else()
    set(allowed TRUE)
    nuvari_node_allowed(allowed "${candidate}" runtime)
    set(${result} ${allowed} PARENT_SCOPE)
  endif()
endfunction()
# nuvari_tools_node(RESULT CANDIDATE): false when CANDIDATE is a release the tools' ranges do not
# allow.
function(nuvari_tools_node result candidate)
  set(allowed TRUE)
  nuvari_node_allowed(allowed "${candidate}" tools)
  set(${result} ${allowed} PARENT_SCOPE)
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
  "The MCP runtime needs the machine's own Node.js ${nuvari_runtime_node_need} on the PATH. \
Install the archive's nodejs package: sudo apt-get install nodejs")
nuvari_find_node(NUVARI_TOOLS_NODE_EXECUTABLE nuvari_tools_node "The Node.js the build and test tools run on"
  "The build's tools need Node.js ${nuvari_tools_node_need}, first on the PATH or in \
${nuvari_node_releases}/tools/bin, where `make deps` puts one when the machine's will not do"
  ${nuvari_node_releases}/tools/bin)
